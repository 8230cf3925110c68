// INSERT into an attached "s3://" index through real SQL, against the checking S3 front over s3rver:
// each INSERT keeps what the object held, a refused upload or a failing statement leaves the object as
// it was, and no staging folder outlives its statement.

#include "database/quarrix_extension/tests/fixture_index.hpp"

#include "database/quarrix_extension/tests/scan_test_support.hpp"
#include "duckdb.hpp"
#include "platform/s3/tests/s3_front.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using plat::s3::testing::kBucket;

// GoogleTest builds a new fixture for each test, so each starts with its own front, temporary
// folder, database and freshly stored five-document index.
class IndexInsertS3 : public ::testing::Test {
protected:
	void SetUp() override {
		ASSERT_GT(front_.port(), 0) << "the S3 front did not start";
		quarrix_index_cache_clear();
		// The client's options take the endpoint with its scheme, while the SQL secret below takes
		// only host and port and turns SSL off separately.
		endpoint_ = "http://127.0.0.1:" + std::to_string(front_.port());
		client_ = std::make_unique<plat::s3::S3Client>(*plat::s3::S3Runtime::create(1), front_.config());

		// The stored index: five documents.
		const auto local = (dir_ / "old").string();
		quarrix_test::WriteFixtureIndex(con_, Rows("old-", 0, 5), local);
		QuarrixS3Options options {plat::s3::testing::kKeyId, plat::s3::testing::kSecret, nullptr, nullptr,
		                          endpoint_.c_str(), "path", 0};
		const char *sources[] = {local.c_str()};
		ASSERT_EQ(quarrix_merge_indices(sources, 1, "s3://bkt/idx", nullptr, &options), 0) << quarrix_last_error();

		Run("CREATE SECRET front (TYPE s3, KEY_ID '" + std::string(plat::s3::testing::kKeyId) + "', SECRET '" +
		    plat::s3::testing::kSecret + "', REGION 'us-east-1', ENDPOINT '127.0.0.1:" +
		    std::to_string(front_.port()) + "', URL_STYLE 'path', USE_SSL false)");
		// Comes last because attaching needs both the stored object and the secret for reaching
		// it.
		Run("ATTACH 's3://bkt/idx' AS docs (TYPE quarrix)");
	}
	void TearDown() override {
		quarrix_index_cache_clear();
	}

	// Rows("a-", 0, 3) gives ids a-0000 to a-0002, sizes 0 to 2 and bodies "text 0" to "text 2".
	// The upper bound is excluded, so equal bounds give no rows.
	static std::string Rows(const std::string &prefix, int from, int to) {
		return "SELECT '" + prefix + "' || lpad(i::VARCHAR, 4, '0') AS id, i::UBIGINT AS size, 'text ' || i AS body "
		       "FROM range(" +
		       std::to_string(from) + ", " + std::to_string(to) + ") t(i)";
	}
	duckdb::unique_ptr<duckdb::MaterializedQueryResult> Run(const std::string &sql) {
		return quarrix_test::QueryExpectingSuccess(con_, sql);
	}
	std::string Fails(const std::string &sql) {
		return quarrix_test::QueryExpectingFailure(con_, sql);
	}
	// An INSERT returns its row count in a single cell; -1 stands for failure and can never equal
	// an expected count.
	int64_t Inserted(const std::string &rows) {
		auto result = Run("INSERT INTO docs.main.docs " + rows);
		return result->HasError() ? -1 : result->GetValue(0, 0).GetValue<int64_t>();
	}
	//! The ids the attached table shows, in order.
	std::vector<std::string> Ids() {
		std::vector<std::string> out;
		auto result = Run("SELECT id FROM docs.main.docs ORDER BY id");
		for (duckdb::idx_t r = 0; r < result->RowCount(); r++) {
			out.push_back(result->GetValue(0, r).ToString());
		}
		return out;
	}
	// Rebuilds in C++ the ids that Rows makes in SQL. Numbers must have at most four digits, or
	// the padding length would wrap around. The final sort matches the ORDER BY in Ids, so the
	// parts may be listed in any order.
	static std::vector<std::string> Expected(std::initializer_list<std::tuple<std::string, int, int>> parts) {
		std::vector<std::string> out;
		for (const auto &[prefix, from, to] : parts) {
			for (int i = from; i < to; i++) {
				auto n = std::to_string(i);
				out.push_back(prefix + std::string(4 - n.size(), '0') + n);
			}
		}
		std::sort(out.begin(), out.end());
		return out;
	}
	// Reads the whole object, taking its length and etag from a HEAD request first. On failure it
	// records a test failure and returns an empty vector.
	std::vector<uint8_t> Object() {
		auto head = client_->head_object(kBucket, "idx");
		EXPECT_TRUE(head);
		if (!head) {
			return {};
		}
		auto bytes =
		    client_->get_object_range(kBucket, "idx", {0, *head->content_length, *head->content_length, head->etag});
		EXPECT_TRUE(bytes);
		return bytes ? *bytes : std::vector<uint8_t>();
	}
	//! Staging folders left in the cache directory.
	int Staged() const {
		int n = 0;
		// With an error code the iterator does not throw when the cache directory is missing; the
		// loop then has nothing to visit and the count is 0.
		std::error_code ec;
		for (const auto &entry : fs::directory_iterator(cache_dir_, ec)) {
			// Searching backwards from position 0 can match only at the start, so this adds 1 for
			// a name beginning with "insert-" and 0 otherwise.
			n += entry.path().filename().string().rfind("insert-", 0) == 0;
		}
		return n;
	}

	// The order of these members matters. The cache variable is set before the database opens, and
	// destruction runs in reverse, so the connection and database close before the variable is
	// restored and the folder and front go away.
	plat::s3::testing::S3Front front_;
	plat::testing::TempDir dir_;
	fs::path cache_dir_ = dir_ / "cache";
	plat::testing::ScopedEnv cache_env_ {"QUARRIX_CACHE_DIR", cache_dir_.string()};
	duckdb::DuckDB db_ {nullptr};
	duckdb::Connection con_ {db_};
	std::string endpoint_;
	std::unique_ptr<plat::s3::S3Client> client_;
};

TEST_F(IndexInsertS3, TwoInsertsKeepBothBatchesAndWhatWasStored) {
	EXPECT_EQ(Inserted(Rows("a-", 0, 3)), 3);
	EXPECT_EQ(Staged(), 0);
	// 3000 rows are more than one engine vector of 2048, so this batch reaches the insert in
	// several chunks.
	EXPECT_EQ(Inserted(Rows("b-", 0, 3000)), 3000);
	EXPECT_EQ(Staged(), 0);
	EXPECT_EQ(Ids(), Expected({{"old-", 0, 5}, {"a-", 0, 3}, {"b-", 0, 3000}}));
	// A fresh session reads the object itself.
	quarrix_index_cache_clear();
	duckdb::Connection other(db_);
	auto count = other.Query("SELECT count(*), sum(size) FROM read_quarrix('s3://bkt/idx')");
	ASSERT_FALSE(count->HasError()) << count->GetError();
	// 5 stored documents plus 3 and 3000 inserted ones.
	EXPECT_EQ(count->GetValue(0, 0).GetValue<int64_t>(), 3008);
	// The sizes add up to 10 + 3 + 4498500 = 4498513, so a lost or doubled row would show here
	// even if the count happened to match.
	EXPECT_EQ(count->GetValue(1, 0).GetValue<int64_t>(), (0 + 1 + 2 + 3 + 4) + (0 + 1 + 2) + 2999 * 3000 / 2);
}

TEST_F(IndexInsertS3, ZeroRowsLeaveTheObjectUntouched) {
	const auto before = Object();
	EXPECT_EQ(Inserted(Rows("z-", 0, 0)), 0);
	// Compares the full bytes, so a rewrite that changed the content would be noticed even with
	// the same documents in it.
	EXPECT_EQ(Object(), before);
	EXPECT_EQ(Staged(), 0);
}

TEST_F(IndexInsertS3, ARefusedUploadOrAFailingStatementLeavesTheObject) {
	ASSERT_EQ(Inserted(Rows("a-", 0, 3)), 3);
	// Taken after the first INSERT, so both failures below are measured against an object that
	// already holds the a- rows.
	const auto before = Object();

	// The fault is limited to PUT, the method that uploads.
	front_.control("fault?kind=503&count=10&method=PUT");
	auto error = Fails("INSERT INTO docs.main.docs " + Rows("b-", 0, 4));
	EXPECT_NE(error.find("IO Error: quarrix_merge_indices (INSERT) failed: S3 upload failed: "), std::string::npos)
	    << error;
	// Ends the fault, so the next failure comes from the statement itself.
	front_.reset();
	EXPECT_EQ(Staged(), 0);

	front_.reset();
	// The CASE calls error() for the row of size 4000 only. That row lies beyond the first vector
	// of 2048 rows, so the statement fails partway through its input.
	error = Fails("INSERT INTO docs.main.docs SELECT id, size, body FROM (" + Rows("c-", 0, 5000) +
	              ") WHERE CASE WHEN size = 4000 THEN error('stop here') ELSE true END");
	EXPECT_NE(error.find("stop here"), std::string::npos) << error;
	EXPECT_EQ(Staged(), 0);

	EXPECT_EQ(Object(), before);
	EXPECT_EQ(Ids(), Expected({{"old-", 0, 5}, {"a-", 0, 3}}));
}

TEST_F(IndexInsertS3, ATokenizedStoredIndexStaysTokenized) {
	// The stored index tokenizes its body; the rows of the INSERT are staged in an index of the same
	// schema, so the two merge and the new bodies are searchable word by word.
	const auto local = (dir_ / "tokenized").string();
	quarrix_test::FixtureIndexOptions options;
	options.text_fields = {"body"};
	quarrix_test::WriteFixtureIndex(con_, Rows("old-", 0, 5), local, options);
	QuarrixS3Options s3 {plat::s3::testing::kKeyId, plat::s3::testing::kSecret, nullptr, nullptr, endpoint_.c_str(),
	                     "path", 0};
	const char *sources[] = {local.c_str()};
	ASSERT_EQ(quarrix_merge_indices(sources, 1, "s3://bkt/tok", nullptr, &s3), 0) << quarrix_last_error();
	// A separate object and alias; the secret made in SetUp gives access to this one too.
	Run("ATTACH 's3://bkt/tok' AS tok (TYPE quarrix)");

	auto result = Run("INSERT INTO tok.main.tok " + Rows("new-", 0, 40));
	EXPECT_EQ(result->GetValue(0, 0).GetValue<int64_t>(), 40);
	EXPECT_EQ(Staged(), 0);
	// Every body holds the word "text"; only one holds the word 7.
	auto words = Run("SELECT count(*) FROM quarrix_search('s3://bkt/tok', 'body:text')");
	// 5 old bodies plus 40 new ones.
	EXPECT_EQ(words->GetValue(0, 0).GetValue<int64_t>(), 45);
	auto seven = Run("SELECT id FROM quarrix_search('s3://bkt/tok', 'body:7') ORDER BY id");
	// The old bodies end at 4 and the new ones run from 0 to 39. Words match whole, so 17, 27 and
	// 37 do not count as 7.
	ASSERT_EQ(seven->RowCount(), 1U);
	EXPECT_EQ(seven->GetValue(0, 0).ToString(), "new-0007");
}

} // namespace
