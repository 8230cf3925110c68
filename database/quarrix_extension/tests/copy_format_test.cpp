// COPY ... TO ... (FORMAT quarrix) through real SQL: indexes written by the client's hot writer and
// read back through its scan stream (DuckDB's own Arrow scan loads the rows), statistics, merges, and
// what a failed statement leaves behind.

#include "database/quarrix_extension/tests/copy_test_db.hpp"

#include <nlohmann/json.hpp>

#include "platform/fs/files.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <set>

namespace {

using namespace copy_test;

//! Every regular file below `root` with its bytes.
std::map<std::string, std::string> FileBytes(const fs::path &root) {
	std::map<std::string, std::string> out;
	for (auto &entry : fs::recursive_directory_iterator(root)) {
		auto relative = fs::relative(entry.path(), root).string();
		if (entry.is_regular_file()) {
			std::ifstream in(entry.path(), std::ios::binary);
			std::ostringstream bytes;
			bytes << in.rdbuf();
			out[relative] = bytes.str();
		} else {
			out[relative + "/"] = "";
		}
	}
	return out;
}


using CopyFormatTest = CopyTestDb;

TEST_F(CopyFormatTest, LocalTargetHoldsTheQueryRows) {
	const auto target = Path("idx");
	auto copied = Run("COPY docs TO '" + target + "' (FORMAT quarrix, text_fields 'title')");
	EXPECT_EQ(copied->GetValue(0, 0).GetValue<int64_t>(), 5000);
	ASSERT_TRUE(fs::exists(fs::path(target) / "meta.json"));

	LoadIndex(target, "back");
	EXPECT_EQ(Difference("back", "docs", kAllColumns), "0");
	// title is tokenized: the word matches wherever it stands in the title
	EXPECT_EQ(SearchCount(target, "title:apple"), Scalar("SELECT count(*) FROM docs WHERE title LIKE 'apple %'"));

	// A second COPY appends; a reader that opened the index before sees both batches.
	Run("COPY (SELECT * FROM docs WHERE size < 1000) TO '" + target + "' (FORMAT quarrix, text_fields 'title')");
	LoadIndex(target, "appended");
	EXPECT_EQ(Difference("appended", "(SELECT * FROM docs UNION ALL SELECT * FROM docs WHERE size < 1000)",
	                     kAllColumns),
	          "0");
	// SQL reads the same rows.
	EXPECT_EQ(Difference("read_quarrix('" + target + "')", "appended", kAllColumns), "0");

	// No rows: an empty index all the same.
	const auto empty = Path("empty");
	copied = Run("COPY (SELECT * FROM docs WHERE false) TO '" + empty + "' (FORMAT quarrix)");
	EXPECT_EQ(copied->GetValue(0, 0).GetValue<int64_t>(), 0);
	EXPECT_EQ(Scalar("SELECT count(*) FROM read_quarrix('" + empty + "')"), "0");
}

// STRUCT and MAP columns become JSON objects holding their values; a list is no object and is refused
// with its column and type.
TEST_F(CopyFormatTest, NestedColumnsAreCopiedAsTheirJsonOrRefused) {
	const auto target = Path("nested");
	Run("COPY (SELECT i AS id, {'a': i, 'b': {'c': 'x' || i, 'd': [i, i + 1]}} AS s, MAP {'k' || i: i * 2} AS m "
	    "FROM range(3) t(i)) TO '" + target + "' (FORMAT quarrix)");
	LoadIndex(target, "nested_back");
	EXPECT_EQ(Scalar("SELECT string_agg(id || ':' || (s->>'$.a') || (s->>'$.b.c') || (s->'$.b.d') || (m->>('$.k' || id)), "
	                 "',' ORDER BY id) FROM nested_back"),
	          "0:0x0[0,1]0,1:1x1[1,2]2,2:2x2[2,3]4");
	for (auto type : {"INTEGER[]", "VARCHAR[2]", "UNION(a INTEGER, b VARCHAR)"}) {
		const auto error = ErrorOf(std::string("COPY (SELECT NULL::") + type + " AS tags) TO '" + Path("refused") +
		                           "' (FORMAT quarrix)");
		EXPECT_NE(error.find("column \"tags\" of type " + std::string(type)), std::string::npos) << error;
	}
	EXPECT_FALSE(fs::exists(Path("refused")));
}

TEST_F(CopyFormatTest, TextFieldsAreMatchedToColumnsInTheirOwnSpelling) {
	struct Case {
		const char *name;
		const char *option;
		//! expected statement error ("" for success)
		const char *error;
		//! word query and whether it matches (tokenized title) or not (raw title)
		bool title_tokenized;
	};
	const Case cases[] = {
	    {"two fields", "'title, body'", "", true},
	    {"empty pieces", "'title,,'", "", true},
	    {"other spelling", "'TITLE'", "", true},
	    {"none", "''", "", false},
	    {"unknown", "'nope'", "Invalid text_fields: [nope]. Available columns: [id, title, body, size]", false},
	    {"unknown among known", "'body, nope, Nada'",
	     "Invalid text_fields: [nope, Nada]. Available columns: [id, title, body, size]", false},
	    {"not text", "'Size'", "Invalid text_fields: column \"size\" is UBIGINT", false},
	};
	int n = 0;
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		const auto target = Path("tf" + std::to_string(n++));
		const auto sql = "COPY (SELECT id, title, body, size FROM docs) TO '" + target +
		                 "' (FORMAT quarrix, TEXT_FIELDS " + c.option + ")";
		auto error = ErrorOf(sql);
		if (*c.error) {
			EXPECT_NE(error.find(c.error), std::string::npos) << error;
			EXPECT_FALSE(fs::exists(target));
			continue;
		}
		ASSERT_EQ(error, "");
		const bool matched = SearchCount(target, "title:apple") != "0";
		EXPECT_EQ(matched, c.title_tokenized);
	}

	// Appending to an index whose title is raw: the client names the field as the column spells it.
	auto error = ErrorOf("COPY (SELECT id, title FROM docs LIMIT 1) TO '" + Path("tf3") +
	                     "' (FORMAT quarrix, text_fields 'TITLE')");
	EXPECT_NE(error.find("quarrix_hot_writer_create failed: "), std::string::npos) << error;
	EXPECT_NE(error.find("Field 'title' is STRING (raw) in existing index but listed as TEXT in text_fields"),
	          std::string::npos)
	    << error;
}

TEST_F(CopyFormatTest, ArenaBytesOutsideTheClientsRangeFailsAtCreation) {
	const auto target = Path("arena");
	auto error = ErrorOf("COPY docs TO '" + target + "' (FORMAT quarrix, arena_bytes 1000)");
	EXPECT_NE(error.find("quarrix_hot_writer_create failed: "), std::string::npos) << error;
	EXPECT_NE(error.find("arena_bytes (1000) must be >= 15000000 (quarrix minimum)"), std::string::npos) << error;
	EXPECT_FALSE(fs::exists(target));
	error = ErrorOf("COPY docs TO '" + target + "' (FORMAT quarrix, arena_bytes -5)");
	EXPECT_NE(error, "");
	EXPECT_FALSE(fs::exists(target));
	Run("COPY docs TO '" + target + "' (FORMAT quarrix, arena_bytes '20000000')");
	EXPECT_TRUE(fs::exists(fs::path(target) / "meta.json"));
}

TEST_F(CopyFormatTest, ReturnStatsDescribesTheWrittenIndex) {
	const auto target = Path("stats");
	auto result = Run("COPY (SELECT id, title, size, delta FROM docs) TO '" + target +
	                  "' (FORMAT quarrix, RETURN_STATS true)");
	ASSERT_EQ(result->RowCount(), 1U);
	EXPECT_EQ(result->GetValue(1, 0).GetValue<uint64_t>(), 5000U);
	EXPECT_EQ(result->GetValue(2, 0).GetValue<uint64_t>(), SumOfFileSizes(target));
	EXPECT_GT(result->GetValue(2, 0).GetValue<uint64_t>(), 0U);
	EXPECT_EQ(result->GetValue(3, 0).GetValue<uint64_t>(), 0U);

	// The per-column entries are the client's own statistics, keyed by the quoted column name.
	char *json = nullptr;
	ASSERT_EQ(quarrix_index_stats(target.c_str(), &json), 0) << quarrix_last_error();
	auto expected = nlohmann::json::parse(json);
	quarrix_free_string(json);
	auto stats = result->GetValue(4, 0);
	std::map<std::string, std::map<std::string, std::string>> got;
	for (auto &column : duckdb::MapValue::GetChildren(stats)) {
		auto &kv = duckdb::StructValue::GetChildren(column);
		for (auto &bound : duckdb::MapValue::GetChildren(kv[1])) {
			auto &pair = duckdb::StructValue::GetChildren(bound);
			got[kv[0].ToString()][pair[0].ToString()] = pair[1].ToString();
		}
	}
	std::map<std::string, std::map<std::string, std::string>> want;
	for (auto &column : expected.at("columns")) {
		auto key = "\"" + column.at("column").get<std::string>() + "\"";
		for (const char *bound : {"min", "max"}) {
			if (column.at(bound).is_string()) {
				want[key][bound] = column.at(bound).get<std::string>();
			}
		}
	}
	EXPECT_FALSE(want.empty());
	EXPECT_EQ(got, want);
	EXPECT_EQ(got["\"size\""]["min"], Scalar("SELECT min(size) FROM docs"));
	EXPECT_EQ(got["\"size\""]["max"], Scalar("SELECT max(size) FROM docs"));
}

TEST_F(CopyFormatTest, MergeSourcesReplaceTheQueryRows) {
	const auto a = Path("a");
	const auto b = Path("b");
	const auto merged = Path("merged");
	Run("COPY (SELECT * FROM docs WHERE size % 3 = 0) TO '" + a + "' (FORMAT quarrix, text_fields 'title')");
	Run("COPY (SELECT * FROM docs WHERE size % 3 <> 0 OR size IS NULL) TO '" + b +
	    "' (FORMAT quarrix, text_fields 'title')");

	// The query's own rows are not written: only the two sources end up in the target.
	auto result = Run("COPY (SELECT * FROM docs LIMIT 10) TO '" + merged + "' (FORMAT quarrix, merge_sources ('" + a +
	                  "', '" + b + "'), RETURN_STATS)");
	ASSERT_EQ(result->RowCount(), 1U);
	EXPECT_EQ(result->GetValue(1, 0).GetValue<uint64_t>(), 5000U);
	EXPECT_EQ(result->GetValue(2, 0).GetValue<uint64_t>(), SumOfFileSizes(merged));
	EXPECT_EQ(result->GetValue(3, 0).GetValue<uint64_t>(), 0U);
	auto keys = duckdb::MapValue::GetChildren(result->GetValue(4, 0));
	bool saw_size = false;
	for (auto &column : keys) {
		auto &kv = duckdb::StructValue::GetChildren(column);
		auto key = kv[0].ToString();
		EXPECT_EQ(key.front(), '"');
		EXPECT_EQ(key.back(), '"');
		if (key == "\"size\"") {
			saw_size = true;
			EXPECT_EQ(kv[1].ToString(), "{max=" + Scalar("SELECT max(size) FROM docs") +
			                                ", min=" + Scalar("SELECT min(size) FROM docs") + "}");
		}
	}
	EXPECT_TRUE(saw_size);

	LoadIndex(merged, "merged_back");
	EXPECT_EQ(Difference("merged_back", "docs", kAllColumns), "0");

	// A list names the sources as well.
	const auto listed = Path("listed");
	result = Run("COPY (SELECT 1 AS x) TO '" + listed + "' (FORMAT quarrix, merge_sources ['" + a + "'])");
	LoadIndex(listed, "listed_back");
	EXPECT_EQ(Difference("listed_back", "(SELECT * FROM docs WHERE size % 3 = 0)", kAllColumns), "0");
}

TEST_F(CopyFormatTest, AFailedStatementRemovesOnlyWhatItCreated) {
	// A new target below folders that did not exist: nothing of it stays.
	const auto fresh = Path("new/deeper/idx");
	const auto failing = "COPY (SELECT id, CASE WHEN i < 3000 THEN i ELSE error('boom')::BIGINT END AS n "
	                     "FROM (SELECT id, row_number() OVER () AS i FROM docs)) TO '";
	auto error = ErrorOf(failing + fresh + "' (FORMAT quarrix)");
	EXPECT_NE(error.find("boom"), std::string::npos) << error;
	EXPECT_FALSE(fs::exists(Path("new")));
	// The writer refuses the columns after the client made the folders.
	error = ErrorOf("COPY (SELECT DATE '2024-01-02' AS day) TO '" + fresh + "' (FORMAT quarrix)");
	EXPECT_NE(error.find("quarrix_hot_writer_create failed: "), std::string::npos) << error;
	EXPECT_FALSE(fs::exists(Path("new")));

	// An existing index stays byte for byte what it was, whatever fails.
	const auto existing = Path("existing");
	Run("COPY (SELECT id, CAST(size AS BIGINT) AS n FROM docs) TO '" + existing + "' (FORMAT quarrix)");
	const auto before = FileBytes(existing);
	ASSERT_FALSE(before.empty());
	const auto other = Path("other");
	Run("COPY (SELECT id, CAST(size AS BIGINT) AS n FROM docs) TO '" + other + "' (FORMAT quarrix)");
	const std::string attempts[] = {
	    // rows written, then the query fails
	    failing + existing + "' (FORMAT quarrix)",
	    // the index disagrees with the text fields
	    "COPY (SELECT id, CAST(size AS BIGINT) AS n FROM docs) TO '" + existing + "' (FORMAT quarrix, text_fields 'id')",
	    // a merge target that is not empty
	    "COPY (SELECT 1) TO '" + existing + "' (FORMAT quarrix, merge_sources '" + other + "')",
	    // a merge source that is no index
	    "COPY (SELECT 1) TO '" + Path("merge-out") + "' (FORMAT quarrix, merge_sources '" + Path("none") + "')",
	};
	for (auto &sql : attempts) {
		SCOPED_TRACE(sql);
		EXPECT_NE(ErrorOf(sql), "");
		EXPECT_EQ(FileBytes(existing), before);
	}
	EXPECT_FALSE(fs::exists(Path("merge-out")));
	EXPECT_EQ(ErrorOf("COPY (SELECT 1) TO '" + existing + "' (FORMAT quarrix, merge_sources '" + other + "')")
	              .find("quarrix_merge_indices failed: merge output"),
	          std::string("IO Error: ").size());
}

TEST_F(CopyFormatTest, TargetsThatAreFilesOrRenamedAreRefused) {
	const auto file = tmp.write("plain.txt", "keep me");
	auto error = ErrorOf("COPY docs TO '" + file.string() + "' (FORMAT quarrix)");
	EXPECT_NE(error.find("is an existing file; an index is a directory"), std::string::npos) << error;
	std::ifstream in(file);
	std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	EXPECT_EQ(content, "keep me");

	// Writing through a temporary name would rename a folder over the target: refused before any write.
	const auto target = Path("tmpname");
	error = ErrorOf("COPY docs TO '" + target + "' (FORMAT quarrix, USE_TMP_FILE true)");
	EXPECT_NE(error.find("USE_TMP_FILE"), std::string::npos) << error;
	EXPECT_FALSE(fs::exists(target));
	EXPECT_FALSE(fs::exists(Path("tmp_tmpname")));
}

TEST_F(CopyFormatTest, PathsAreCheckedBeforeTheClientSeesThem) {
	const auto allowed = Path("allowed");
	const auto outside = Path("outside");
	fs::create_directories(allowed);
	const auto source = outside + "/src";
	Run("COPY docs TO '" + source + "' (FORMAT quarrix)");
	fs::create_directory_symlink(outside, allowed + "/link");
	Run("SET allowed_directories = ['" + allowed + "/']");
	Run("SET enable_external_access = false");

	const struct {
		const char *name;
		std::string sql;
		std::string must_not_exist;
	} refused[] = {
	    {"target outside", "COPY docs TO '" + outside + "/idx' (FORMAT quarrix)", outside + "/idx"},
	    {"target through a link", "COPY docs TO '" + allowed + "/link/idx' (FORMAT quarrix)", outside + "/idx"},
	    {"target climbing out", "COPY docs TO '" + allowed + "/../outside/idx' (FORMAT quarrix)", outside + "/idx"},
	    {"merge source outside",
	     "COPY (SELECT 1) TO '" + allowed + "/merged' (FORMAT quarrix, merge_sources '" + source + "')",
	     allowed + "/merged"},
	    {"merge source through a link",
	     "COPY (SELECT 1) TO '" + allowed + "/merged' (FORMAT quarrix, merge_sources '" + allowed + "/link/src')",
	     allowed + "/merged"},
	};
	for (auto &c : refused) {
		SCOPED_TRACE(c.name);
		auto error = ErrorOf(c.sql);
		EXPECT_NE(error.find("Permission Error"), std::string::npos) << error;
		EXPECT_FALSE(fs::exists(c.must_not_exist));
	}
	Run("COPY docs TO '" + allowed + "/idx' (FORMAT quarrix)");
	EXPECT_TRUE(fs::exists(allowed + "/idx/meta.json"));
}

TEST_F(CopyFormatTest, TenantsMergeS3SourcesOnlyIntoS3) {
	const auto base = Path("base");
	fs::create_directories(base);
	Run("SET vesperline.base_path = '" + base + "'");
	Run("SET vesperline.tenant_id = 'acme'");
	Run("CREATE SECRET acme_store (TYPE s3, KEY_ID 'AKIDACME', SECRET 'acme-secret', ENDPOINT '127.0.0.1:9', "
	    "URL_STYLE 'path', USE_SSL false)");
	// Into a local folder the client would read the source with the host's own credentials.
	auto error = ErrorOf("COPY (SELECT 1) TO 'merged' (FORMAT quarrix, merge_sources 's3://bkt/src.bundle')");
	EXPECT_NE(error.find("Permission Error: Cannot merge \"s3://bkt/src.bundle\" into the local index \"merged\""),
	          std::string::npos)
	    << error;
	EXPECT_TRUE(fs::is_empty(base));
}

class TenantBaseTest : public CopyTestDb {
protected:
	//! A tenant's COPY into its base ('/'): the index is built in the base itself, which keeps its inode
	//! and mode; nothing is written beside it; a second COPY appends; the rows read back through SQL.
	void CopyIntoTheTenantsBase(const fs::path &base);
};

void TenantBaseTest::CopyIntoTheTenantsBase(const fs::path &base) {
	struct stat before {};
	ASSERT_EQ(lstat(base.c_str(), &before), 0);
	const auto beside = [&] {
		std::set<std::string> names;
		for (auto &entry : fs::directory_iterator(base.parent_path())) {
			names.insert(entry.path().filename().string());
		}
		return names;
	};
	const auto neighbours = beside();
	duckdb::Connection tenant(db);
	for (auto sql : {"SET vesperline.base_path = '" + base.string() + "'", std::string("SET vesperline.tenant_id = 'acme'")}) {
		ASSERT_FALSE(tenant.Query(sql)->HasError()) << sql;
	}
	for (int round = 0; round < 2; round++) {
		auto copied = tenant.Query("COPY (SELECT 'doc-" + std::to_string(round) + "-' || i AS id, i AS n FROM range(100) t(i)) "
		                           "TO '/' (FORMAT quarrix)");
		ASSERT_FALSE(copied->HasError()) << copied->GetError();
	}
	struct stat after {};
	ASSERT_EQ(lstat(base.c_str(), &after), 0);
	EXPECT_EQ(after.st_ino, before.st_ino);
	EXPECT_EQ(after.st_dev, before.st_dev);
	EXPECT_EQ(after.st_mode, before.st_mode);
	EXPECT_EQ(beside(), neighbours);
	EXPECT_TRUE(fs::exists(base / "meta.json"));
	EXPECT_EQ(*plat::read_file(base / "mine.txt"), "the tenant's own");
	auto counted = tenant.Query("SELECT count(*), count(DISTINCT id) FROM read_quarrix('/')");
	ASSERT_FALSE(counted->HasError()) << counted->GetError();
	EXPECT_EQ(counted->GetValue(0, 0).ToString() + " " + counted->GetValue(1, 0).ToString(), "200 200");
	auto from_host = con.Query("SELECT count(*) FROM read_quarrix('" + base.string() + "')");
	ASSERT_FALSE(from_host->HasError()) << from_host->GetError();
	EXPECT_EQ(from_host->GetValue(0, 0).ToString(), "200");
}

TEST_F(TenantBaseTest, ATenantCopiesIntoItsBaseFolderInPlace) {
	const auto base = tmp / "tenants" / "acme";
	fs::create_directories(base);
	ASSERT_EQ(chmod(base.c_str(), 0751), 0);
	ASSERT_TRUE(plat::write_file(base / "mine.txt", "the tenant's own"));
	CopyIntoTheTenantsBase(base);
}

TEST_F(TenantBaseTest, ATenantCopiesIntoItsBaseThatIsAMountPoint) {
	const auto base = tmp / "tenants" / "mounted";
	fs::create_directories(base);
	if (mount("tmpfs", base.c_str(), "tmpfs", 0, "size=64m,mode=0750") != 0) {
		GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "): the test needs to mount as root";
	}
	struct Unmount {
		fs::path at;
		~Unmount() {
			umount2(at.c_str(), MNT_DETACH);
		}
	} unmount {base};
	ASSERT_TRUE(plat::write_file(base / "mine.txt", "the tenant's own"));
	CopyIntoTheTenantsBase(base);
}

TEST_F(CopyFormatTest, AnAbandonedAppendLeavesTheIndexAsItWas) {
	// Enough text to fill the smallest indexing arena several times: the writer finishes segments into
	// files before the query fails, none of them published.
	const auto existing = Path("big");
	auto rows = [](int count) {
		return "SELECT 'doc-' || i AS id, repeat('w' || (i % 5000) || ' ', 40) AS body, i AS n FROM range(" +
		       std::to_string(count) + ") t(i)";
	};
	Run("COPY (SELECT id, body FROM (" + rows(10) + ")) TO '" + existing + "' (FORMAT quarrix, text_fields 'body')");
	EXPECT_EQ(Scalar("SELECT count(*) FROM read_quarrix('" + existing + "')"), "10");
	const auto before = FileBytes(existing);
	auto error = ErrorOf("COPY (SELECT id, CASE WHEN n < 150000 THEN body ELSE error('late') END AS body FROM (" +
	                     rows(160000) + ")) TO '" + existing +
	                     "' (FORMAT quarrix, text_fields 'body', arena_bytes 15000000)");
	EXPECT_NE(error.find("late"), std::string::npos) << error;
	EXPECT_EQ(FileBytes(existing), before);
	// a reader of this process that had the index open reads it as it was
	EXPECT_EQ(Scalar("SELECT count(*) FROM read_quarrix('" + existing + "')"), "10");
}

} // namespace
