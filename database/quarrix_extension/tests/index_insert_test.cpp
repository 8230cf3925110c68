// INSERT into an attached local index, through real SQL: the count row, the rows read back against the
// same rows in a plain table, NULLs for unnamed columns, a tokenized index that stays tokenized, the
// refused clauses, the hot writer's configuration text, and a failing INSERT that leaves the index as it
// was.

#include "database/quarrix_extension/hot_writer_config.hpp"
#include "database/quarrix_extension/tests/fixture_index.hpp"

#include "database/quarrix_extension/tests/scan_test_support.hpp"
#include "duckdb.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarrix_test::CreateFixtureTable;
using quarrix_test::FixtureIndexOptions;
using quarrix_test::WriteFixtureIndex;

//! The columns as the index table and the plain table can both render them (the JSON object by its
//! members).
const char *kComparable = "id, num, cnt, small, ratio, flag, ts::TIMESTAMP, tag, body, "
                          "json_extract_string(doc, '$.user'), json_extract(doc, '$.n')::BIGINT";
const char *kPlainComparable = "id, num, cnt, small, ratio, flag, ts, tag, body, doc.user, doc.n";
//! The plain rows as the index table takes them: the object as JSON text.
const char *kInsertColumns = "id, num, cnt, small, ratio, flag, ts, tag, body, doc";
const char *kInsertValues = "id, num, cnt, small, ratio, flag, ts, tag, body, to_json(doc)::VARCHAR";
//! Rows that fill the 50 MB arena of an INSERT more than once.
constexpr int64_t kLargeInsertRows = 150000;

class IndexInsert : public ::testing::Test {
protected:
	void SetUp() override {
		quarrix_index_cache_clear();
		CreateFixtureTable(con_, "src", 6000, 29);
		index_ = (dir_ / "docs").string();
		// The index starts with the first 100 documents, in two segments.
		FixtureIndexOptions options;
		options.rows_per_segment = 50;
		WriteFixtureIndex(con_, "SELECT * FROM src WHERE id < 100", index_, options);
		Run("ATTACH '" + index_ + "' AS docs (TYPE quarrix)");
	}
	void TearDown() override {
		quarrix_index_cache_clear();
	}

	duckdb::unique_ptr<duckdb::MaterializedQueryResult> Run(const std::string &sql) {
		return quarrix_test::QueryExpectingSuccess(con_, sql);
	}
	//! The error of a statement that must fail.
	std::string Fails(const std::string &sql) {
		return quarrix_test::QueryExpectingFailure(con_, sql);
	}
	//! INSERT of the plain rows that `where` selects; the count row's value.
	int64_t Insert(const std::string &where, const std::string &table = "docs.main.docs") {
		auto result = Run("INSERT INTO " + table + " (" + kInsertColumns + ") SELECT " + kInsertValues +
		                  " FROM src WHERE " + where);
		return result->HasError() ? -1 : result->GetValue(0, 0).GetValue<int64_t>();
	}
	int64_t Count(const std::string &sql) {
		auto result = Run(sql);
		return result->HasError() ? -1 : result->GetValue(0, 0).GetValue<int64_t>();
	}
	//! Rows in one query and not the other, both ways, as a multiset.
	int64_t Difference(const std::string &a, const std::string &b) {
		return Count("SELECT count(*) FROM ((" + a + " EXCEPT ALL " + b + ") UNION ALL (" + b + " EXCEPT ALL " + a +
		             "))");
	}

	plat::testing::TempDir dir_;
	duckdb::DuckDB db_ {nullptr};
	duckdb::Connection con_ {db_};
	std::string index_;
};

TEST_F(IndexInsert, ZeroRowsCountZeroAndChangeNothing) {
	auto result = Run("INSERT INTO docs.main.docs (" + std::string(kInsertColumns) + ") SELECT " + kInsertValues +
	                  " FROM src WHERE false");
	ASSERT_EQ(result->RowCount(), 1U);
	EXPECT_EQ(result->types[0], duckdb::LogicalType::BIGINT);
	EXPECT_EQ(result->GetValue(0, 0).GetValue<int64_t>(), 0);
	EXPECT_EQ(Count("SELECT count(*) FROM docs.main.docs"), 100);
}

TEST_F(IndexInsert, InsertedSliceReadsBackAsThePlainTable) {
	// Several chunks in one statement, then a second statement through the other entry name.
	EXPECT_EQ(Insert("id >= 100 AND id < 5000"), 4900);
	EXPECT_EQ(Insert("id >= 5000 ORDER BY id DESC", "docs.main.main"), 1000);

	// Read back in the same session: the cached index was dropped, so the new rows are seen.
	EXPECT_EQ(Count("SELECT count(*) FROM docs.main.docs"), 6000);
	const std::string index = std::string("SELECT ") + kComparable + " FROM docs.main.docs";
	const std::string plain = std::string("SELECT ") + kPlainComparable + " FROM src";
	EXPECT_EQ(Difference(index, plain), 0);
	// Filtered reads agree with the plain table too.
	EXPECT_EQ(Difference(index + " WHERE cnt > 500 AND flag", plain + " WHERE cnt > 500 AND flag"), 0);
	EXPECT_EQ(Difference(index + " WHERE tag IS NULL OR id BETWEEN 90 AND 110",
	                     plain + " WHERE tag IS NULL OR id BETWEEN 90 AND 110"),
	          0);
}

TEST_F(IndexInsert, UnnamedColumnsAreNull) {
	auto result = Run("INSERT INTO docs.main.docs (cnt, id) VALUES (7, 100001), (8, 100002)");
	EXPECT_EQ(result->GetValue(0, 0).GetValue<int64_t>(), 2);
	// (an absent JSON object reads back as the text null, so it is compared by its members)
	EXPECT_EQ(Difference("SELECT id, num, cnt, small, ratio, flag, ts, tag, body, json_extract_string(doc, '$.user') "
	                     "FROM docs.main.docs WHERE id > 100000",
	                     "VALUES (100001, NULL, 7, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
	                     "(100002, NULL, 8, NULL, NULL, NULL, NULL, NULL, NULL, NULL)"),
	          0);
}

TEST_F(IndexInsert, ATokenizedIndexKeepsItsTextFieldTokenized) {
	// The INSERT lists no text fields; the client takes the existing index's own, so new rows are
	// tokenized like the old ones.
	const auto tokenized = (dir_ / "tokenized").string();
	FixtureIndexOptions options;
	options.text_fields = quarrix_test::FixtureTextFields();
	WriteFixtureIndex(con_, "SELECT id, body FROM src WHERE id < 1000", tokenized, options);
	Run("ATTACH '" + tokenized + "' AS tok (TYPE quarrix)");
	EXPECT_EQ(Count("INSERT INTO tok.main.tok SELECT id, body FROM src WHERE id >= 1000 AND id < 3000"), 2000);
	const auto matches = Count("SELECT count(*) FROM quarrix_search('" + tokenized + "', 'body:quota') WHERE id >= 1000");
	EXPECT_EQ(matches,
	          Count("SELECT count(*) FROM src WHERE id >= 1000 AND id < 3000 AND "
	                "list_contains(string_split(body, ' '), 'quota')"));
	EXPECT_GT(matches, 0);
}

TEST_F(IndexInsert, ReturningOnConflictAndOrReplaceAreRefused) {
	const std::string rows = " SELECT " + std::string(kInsertValues) + " FROM src WHERE id >= 100 AND id < 110";
	const std::string statements[] = {
	    "INSERT INTO docs.main.docs" + rows + " RETURNING id",
	    "INSERT INTO docs.main.docs" + rows + " ON CONFLICT DO NOTHING",
	    "INSERT OR REPLACE INTO docs.main.docs" + rows,
	    "INSERT OR IGNORE INTO docs.main.docs" + rows,
	};
	// RETURNING reaches the planner, which refuses it; the binder already refuses conflict actions on a
	// table without keys. No statement answers with a count.
	EXPECT_EQ(Fails(statements[0]).rfind("Not implemented Error: ", 0), 0U);
	for (const auto &sql : statements) {
		Fails(sql);
	}
	EXPECT_EQ(Count("SELECT count(*) FROM docs.main.docs"), 100);
}

TEST_F(IndexInsert, AFailingInsertLeavesTheIndexUnchanged) {
	// Rows of the first chunks reach the writer before the query fails.
	const auto error = Fails("INSERT INTO docs.main.docs (" + std::string(kInsertColumns) + ") SELECT " + kInsertValues +
	                         " FROM src WHERE id >= 100 AND CASE WHEN id = 5500 THEN error('stop here') ELSE true END");
	EXPECT_NE(error.find("stop here"), std::string::npos) << error;
	EXPECT_EQ(Count("SELECT count(*) FROM docs.main.docs"), 100);
	// The index is still writable: the failed statement's writer let go of it.
	EXPECT_EQ(Insert("id = 100"), 1);
	EXPECT_EQ(Count("SELECT count(*) FROM docs.main.docs"), 101);
}

//! The names of the files in `folder`, dot files left out.
std::set<std::string> IndexFiles(const std::string &folder) {
	std::set<std::string> out;
	for (auto &entry : std::filesystem::directory_iterator(folder)) {
		auto name = entry.path().filename().string();
		if (name[0] != '.') {
			out.insert(name);
		}
	}
	return out;
}

TEST_F(IndexInsert, ALargeInsertIsSeenWholeOrNotAtAll) {
	// Enough distinct words to fill the indexer's arena more than once before the last row fails.
	std::string body = "'w' || hash(i * 8)";
	for (int j = 1; j < 8; j++) {
		body += " || ' w' || hash(i * 8 + " + std::to_string(j) + ")";
	}
	const auto rows = std::to_string(kLargeInsertRows);
	const auto insert = [&](const std::string &last) {
		return "INSERT INTO docs.main.docs (id, body) SELECT 100000 + i, CASE WHEN i < " + rows + " - 1 THEN " + body +
		       " ELSE " + last + " END FROM range(" + rows + ") t(i)";
	};
	const auto files_before = IndexFiles(index_);

	// Readers on another connection while the statements run see the index as it was or as the whole
	// statement left it.
	std::atomic<bool> done {false};
	std::vector<int64_t> seen;
	std::thread reader([&] {
		duckdb::Connection other(db_);
		while (!done) {
			auto result = other.Query("SELECT count(*) FROM read_quarrix('" + index_ + "')");
			seen.push_back(result->HasError() ? -1 : result->GetValue(0, 0).GetValue<int64_t>());
		}
	});
	const auto error = Fails(insert("error('planned failure')"));
	EXPECT_NE(error.find("planned failure"), std::string::npos) << error;
	EXPECT_EQ(Count("SELECT count(*) FROM docs.main.docs"), 100);
	EXPECT_EQ(IndexFiles(index_), files_before);
	EXPECT_EQ(Count(insert("'last'")), kLargeInsertRows);
	done = true;
	reader.join();
	EXPECT_EQ(Count("SELECT count(*) FROM docs.main.docs"), 100 + kLargeInsertRows);
	for (auto count : seen) {
		EXPECT_TRUE(count == 100 || count == 100 + kLargeInsertRows) << count;
	}
}

TEST(InsertHotWriterConfig, TextIsWrittenByteForByte) {
	struct Case {
		uint64_t arena_bytes;
		std::vector<std::string> text_fields;
		std::string text;
	} cases[] = {
	    {50000000, {}, R"({"arena_bytes":50000000,"commit_threshold_docs":0,"commit_threshold_secs":0,"text_fields":[]})"},
	    {1000, {"Title", "body"},
	     R"({"arena_bytes":1000,"commit_threshold_docs":0,"commit_threshold_secs":0,"text_fields":["Title","body"]})"},
	    {8000000000,
	     {"a\"b\\c", "tab\there", std::string("\x01\x1f", 2), "caf\xc3\xa9"},
	     "{\"arena_bytes\":8000000000,\"commit_threshold_docs\":0,\"commit_threshold_secs\":0,\"text_fields\":["
	     "\"a\\\"b\\\\c\",\"tab\\there\",\"\\u0001\\u001f\",\"caf\xc3\xa9\"]}"},
	};
	for (const auto &c : cases) {
		duckdb::HotWriterConfig config;
		config.arena_bytes = c.arena_bytes;
		config.text_fields = c.text_fields;
		EXPECT_EQ(duckdb::WriteHotWriterConfig(config), c.text);
	}
}

} // namespace
