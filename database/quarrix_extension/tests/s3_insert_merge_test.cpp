// The merge behind INSERT into an "s3://" index, against the checking S3 front over s3rver: the stored
// rows are kept, a URL without an object gets the new rows alone, and a stored object that cannot be
// read or an upload the store refuses leaves the object as it was.

#include "database/quarrix_extension/s3_insert_merge.hpp"
#include "database/quarrix_extension/tests/fixture_index.hpp"

#include "duckdb/common/exception.hpp"
#include "platform/s3/tests/s3_front.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using plat::s3::testing::kBucket;

// Exercises the merge of a locally staged index into an S3 object, against a local S3 front, and
// the private folder in which such an index is staged. The fixture writes small local indexes,
// uploads them with a one-source merge, and then looks at the stored object in two ways: its row
// count through the index client, and its raw bytes through a separate S3 client. Tests call
// MergeStagedIndexIntoS3 and compare counts or bytes before and after. LastError must be read
// right after the failing call it explains.
std::string LastError() {
	const char *text = quarrix_last_error();
	return text ? text : "<none>";
}

// Gives each test its own front, temporary folder, in-memory database and options. Member order
// matters, because members are initialised in declaration order and some use earlier ones.
class S3InsertMerge : public ::testing::Test {
protected:
	void SetUp() override {
		ASSERT_GT(front_.port(), 0) << "the S3 front did not start";
		endpoint_ = "http://127.0.0.1:" + std::to_string(front_.port());
		// The options keep a raw pointer into endpoint_, so endpoint_ must be complete before this
		// line and must not be changed afterwards.
		options_ = {plat::s3::testing::kKeyId, plat::s3::testing::kSecret, nullptr, nullptr, endpoint_.c_str(), "path",
		            0};
		client_ = std::make_unique<plat::s3::S3Client>(*plat::s3::S3Runtime::create(1), front_.config());
		// Tests reuse URLs such as the one for "idx", so entries cached for an earlier test are
		// cleared before and after each one.
		quarrix_index_cache_clear();
	}
	void TearDown() override {
		quarrix_index_cache_clear();
	}

	//! A local index of `n` rows whose ids start with `prefix`.
	std::string LocalIndex(const std::string &name, const std::string &prefix, int n) {
		// With prefix "old-" and n = 5 the ids run from old-0 to old-4. Distinct prefixes keep the
		// ids of merged indexes apart.
		const auto path = (dir_ / name).string();
		quarrix_test::WriteFixtureIndex(
		    con_, "SELECT '" + prefix + "' || i AS id, i::UBIGINT AS size FROM range(" + std::to_string(n) + ") t(i)",
		    path);
		return path;
	}
	//! Stores the index at `local` as the object `key`.
	void Store(const std::string &local, const std::string &key) {
		const char *sources[] = {local.c_str()};
		// A merge with a single source writes a copy of it to the URL. A failed assertion here
		// ends only this helper, not the calling test.
		ASSERT_EQ(quarrix_merge_indices(sources, 1, Url(key).c_str(), nullptr, &options_), 0) << LastError();
	}
	std::string Url(const std::string &key) const {
		return std::string("s3://") + kBucket + "/" + key;
	}
	//! The row count of the object's index, read through the client.
	int64_t StoredRows(const std::string &key) {
		// Dropped first, so that the count comes from the object as it is now and not from an
		// entry cached before the last merge.
		quarrix_index_cache_drop(Url(key).c_str());
		char *json = nullptr;
		if (quarrix_index_stats_with_options(Url(key).c_str(), &json, &options_) != 0) {
			ADD_FAILURE() << LastError();
			return -1;
		}
		std::string text(json);
		quarrix_free_string(json);
		// The count is expected as the first JSON field. After this prefix stoll stops at the
		// first character that is not a digit, so {"row_count":8,... gives 8.
		const std::string head = "{\"row_count\":";
		EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
		return std::stoll(text.substr(head.size()));
	}
	std::vector<uint8_t> ObjectBytes(const std::string &key) {
		auto head = client_->head_object(kBucket, key);
		EXPECT_TRUE(head);
		if (!head) {
			return {};
		}
		// The size and etag from the HEAD request are used to ask for the whole object, from
		// offset 0 to its length.
		auto bytes =
		    client_->get_object_range(kBucket, key, {0, *head->content_length, *head->content_length, head->etag});
		EXPECT_TRUE(bytes);
		return bytes ? *bytes : std::vector<uint8_t>();
	}

	plat::s3::testing::S3Front front_;
	// Declared before cache_env_, whose initialiser builds its path from it.
	plat::testing::TempDir dir_;
	// a cache of this test's own: other test processes drop cache folders of the same object names
	plat::testing::ScopedEnv cache_env_ {"QUARRIX_CACHE_DIR", (dir_ / "cache").string()};
	duckdb::DuckDB db_ {nullptr};
	duckdb::Connection con_ {db_};
	std::string endpoint_;
	QuarrixS3Options options_ {};
	std::unique_ptr<plat::s3::S3Client> client_;
};

TEST_F(S3InsertMerge, StoredRowsAreKeptAndAMissingObjectTakesTheNewRowsAlone) {
	// Five stored rows and three staged ones make 8; the second merge adds four to those and makes
	// 12. A merge that replaced the object would leave 3 and then 4.
	Store(LocalIndex("old", "old-", 5), "idx");
	duckdb::MergeStagedIndexIntoS3(LocalIndex("new1", "new-", 3), Url("idx"), &options_);
	EXPECT_EQ(StoredRows("idx"), 8);
	// Merged again: the result of the first merge is now a source itself.
	duckdb::MergeStagedIndexIntoS3(LocalIndex("new2", "more-", 4), Url("idx"), &options_);
	EXPECT_EQ(StoredRows("idx"), 12);

	// Nothing was stored under this key, so the failed read of the old object has to be taken as
	// "no old rows" and not as an error.
	duckdb::MergeStagedIndexIntoS3(LocalIndex("fresh", "f-", 2), Url("fresh/idx"), &options_);
	EXPECT_EQ(StoredRows("fresh/idx"), 2);
}

TEST_F(S3InsertMerge, AnUnreadableStoredObjectOrARefusedUploadLeavesTheObject) {
	const auto staged = LocalIndex("new", "new-", 3);
	// Each case puts the store into a state in which the merge must fail, and names a part of the
	// message that tells which step failed.
	struct Case {
		const char *name;
		std::function<void()> prepare;
		const char *message_part;
	} cases[] = {
	    {"not a bundle", [&] { ASSERT_TRUE(client_->put_object(kBucket, "idx", std::vector<uint8_t>(64, 'x'))); },
	     "bundle open error for 's3://bkt/idx'"},
	    {"upload refused",
	     [&] {
		     // The index is stored before the fault is set, because the fault hits PUT requests
		     // and would refuse this upload too.
		     Store(LocalIndex("old", "old-", 5), "idx");
		     front_.control("fault?kind=503&count=10&method=PUT");
	     },
	     "S3 upload failed"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		front_.reset();
		c.prepare();
		// Taken after prepare, so the comparison below covers the object exactly as the merge
		// found it.
		const auto before = ObjectBytes("idx");
		try {
			duckdb::MergeStagedIndexIntoS3(staged, Url("idx"), &options_);
			ADD_FAILURE() << "the merge succeeded";
		} catch (const duckdb::IOException &e) {
			// RawMessage leaves out the exception type, so the text must start with the
			// operation's name; rfind from position 0 can match only there.
			const std::string text = duckdb::ErrorData(e).RawMessage();
			EXPECT_EQ(text.rfind("quarrix_merge_indices (INSERT) failed: ", 0), 0U) << text;
			EXPECT_NE(text.find(c.message_part), std::string::npos) << text;
		}
		// Ends the injected fault but keeps the stored object, which is then compared byte for
		// byte.
		front_.reset();
		EXPECT_EQ(ObjectBytes("idx"), before);
	}
}

TEST_F(S3InsertMerge, OnlyAMissingObjectOfTheMergedUrlCountsAsAbsent) {
	// The texts the client gives for a missing object and for a refused read.
	const auto staged = LocalIndex("new", "new-", 1);
	// As in an INSERT, the URL is both the first source and the destination. The merge has to
	// fail, and its error text is returned for classification.
	auto merge_text = [&](const std::string &url, const QuarrixS3Options *options) {
		const char *sources[] = {url.c_str(), staged.c_str()};
		EXPECT_NE(quarrix_merge_indices(sources, 2, url.c_str(), nullptr, options), 0);
		return LastError();
	};
	const auto missing = merge_text(Url("nothing"), &options_);
	EXPECT_TRUE(duckdb::IsMissingS3SourceError(Url("nothing"), missing)) << missing;
	// The same text asked about another URL is not a match: a missing object counts only when it
	// is the one being merged into.
	EXPECT_FALSE(duckdb::IsMissingS3SourceError(Url("other"), missing)) << missing;

	Store(LocalIndex("old", "old-", 1), "idx");
	// A copy of the options in which only the secret differs, so the object exists but reading it
	// is refused. Treating that as absent would replace the stored rows with the new ones.
	QuarrixS3Options wrong = options_;
	wrong.secret = "not-the-secret";
	const auto refused = merge_text(Url("idx"), &wrong);
	EXPECT_FALSE(duckdb::IsMissingS3SourceError(Url("idx"), refused)) << refused;

	// A 404 counts only as the NotFound answer of the HEAD request on this source. The same status
	// in a connection failure, in the middle of a 503 answer or in an upload error does not, while
	// extra causes after the NotFound change nothing.
	const std::string head = "S3 source error for 's3://b/k': S3 HEAD failed for bucket=b key=k [config=env-default]: ";
	struct Case {
		std::string text;
		bool missing;
	} cases[] = {
	    {head + "service error | caused by: NotFound: Not Found (HTTP 404)", true},
	    {head + "service error | caused by: NotFound: Not Found (HTTP 404) | caused by: request id 7", true},
	    {head + "service error | caused by: Forbidden: Forbidden (HTTP 403)", false},
	    {head + "dispatch failure | caused by: Connection refused (HTTP 404)", false},
	    {head + "service error | caused by: SlowDown: (HTTP 404) later (HTTP 503)", false},
	    {"S3 upload failed: S3 PUT failed: service error | caused by: NoSuchBucket (HTTP 404)", false},
	    {"", false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(duckdb::IsMissingS3SourceError("s3://b/k", c.text), c.missing) << c.text;
	}
}

TEST(StagingIndexFolder, IsPrivateUnderTheCacheDirectoryAndGoesWithItsContents) {
	plat::testing::TempDir dir;
	plat::testing::ScopedEnv cache("QUARRIX_CACHE_DIR", (dir / "cache").string());
	fs::path folder;
	{
		duckdb::StagingIndexFolder staging;
		const fs::path index = staging.IndexPath();
		folder = index.parent_path();
		EXPECT_EQ(folder.parent_path(), dir / "cache");
		struct stat st {};
		ASSERT_EQ(::stat(folder.c_str(), &st), 0);
		// The mask drops the file type bits, leaving the permissions: the owner has full access,
		// group and others none.
		EXPECT_EQ(st.st_mode & 0777, 0700U);
		// A file one level down makes the folder non-empty, so removing it at the end of the scope
		// has to be recursive.
		fs::create_directories(index);
		std::ofstream(index / "meta.json") << "{}";
	}
	EXPECT_FALSE(fs::exists(folder));

	// A cache directory that others may write to is refused.
	fs::create_directories(dir / "shared");
	// Opens the folder to all users (0777), so the constructor below must throw before it yields a
	// path.
	fs::permissions(dir / "shared", fs::perms::all);
	plat::testing::ScopedEnv shared("QUARRIX_CACHE_DIR", (dir / "shared").string());
	try {
		duckdb::StagingIndexFolder staging;
		ADD_FAILURE() << "made under " << staging.IndexPath();
	} catch (const duckdb::IOException &e) {
		const std::string text = duckdb::ErrorData(e).RawMessage();
		EXPECT_NE(text.find("cannot create a staging folder for INSERT: "), std::string::npos) << text;
		EXPECT_NE(text.find("is writable by other users"), std::string::npos) << text;
	}
}

} // namespace
