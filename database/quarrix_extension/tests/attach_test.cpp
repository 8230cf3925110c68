// ATTACH ... (TYPE quarrix): the index as tables of the attached database, checked against DuckDB over
// a plain table of the same rows; warm-up failures, the read_quarrix view fallback, and the name map
// across DETACH and re-ATTACH.
#include "database/quarrix_extension/storage_extension_info.hpp"
#include "database/quarrix_extension/tests/fixture_index.hpp"
#include "database/quarrix_extension/tests/scan_test_support.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

#include "duckdb.hpp"
#include "duckdb/main/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace duckdb {
namespace {

namespace fs = std::filesystem;

std::string Quoted(const std::string &text) {
	return quarrix_test::Quote(text);
}

void Exec(Connection &con, const std::string &sql) {
	auto result = con.Query(sql);
	ASSERT_FALSE(result->HasError()) << sql << ": " << result->GetError();
}

std::string ErrorOf(Connection &con, const std::string &sql) {
	return quarrix_test::QueryError(con, sql);
}

// The first value of the result as text ("NULL" for null, "<error>" after reporting a failure).
std::string Scalar(Connection &con, const std::string &sql) {
	auto result = con.Query(sql);
	if (result->HasError()) {
		ADD_FAILURE() << sql << ": " << result->GetError();
		return "<error>";
	}
	return result->GetValue(0, 0).ToString();
}

// The fixture rows as both sides render them: the index keeps the struct as a JSON object.
const char *kIndexColumns = "id, num, cnt, small, ratio, flag, ts::TIMESTAMP, tag, body, "
                            "json_extract_string(doc, '$.user'), json_extract(doc, '$.n')::BIGINT";
const char *kPlainColumns = "id, num, cnt, small, ratio, flag, ts::TIMESTAMP, tag, body, doc.user, doc.n";

class AttachTest : public ::testing::Test {
protected:
	void SetUp() override {
		quarrix_test::CreateFixtureTable(con, "plain", 600, 11);
		index_a = (temp / "index-a").string();
		index_b = (temp / "index-b").string();
		// three segments, and a one-segment index of the first ten rows
		quarrix_test::WriteFixtureIndex(con, "SELECT * FROM plain", index_a,
		                                {quarrix_test::FixtureTextFields(), 200});
		quarrix_test::WriteFixtureIndex(con, "SELECT * FROM plain WHERE id < 10", index_b,
		                                {quarrix_test::FixtureTextFields(), 0});
	}

	std::string MapEntry(const std::string &name) {
		auto info = FindQuarrixStorageInfo(DBConfig::GetConfig(*db.instance));
		EXPECT_NE(info, nullptr);
		return info ? LookupAttachedIndexPath(*info, name).checked : std::string();
	}

	plat::testing::TempDir temp;
	DuckDB db {nullptr};
	Connection con {db};
	std::string index_a;
	std::string index_b;
};

TEST_F(AttachTest, IndexTablesMatchBruteForce) {
	using quarrix_test::SortedRows;
	Exec(con, "ATTACH " + Quoted(index_a) + " AS docs (TYPE quarrix)");
	const std::string index_cols = kIndexColumns;
	const std::string plain_cols = kPlainColumns;
	// the index under the database's name and under "main", names matched ignoring case
	const auto all_rows = SortedRows(con, "SELECT " + plain_cols + " FROM plain");
	ASSERT_EQ(all_rows.size(), 600u);
	for (auto table : {"docs.main.docs", "docs.main.MAIN", "docs.main.main", "docs.Main.Docs"}) {
		EXPECT_EQ(SortedRows(con, "SELECT " + index_cols + " FROM " + table), all_rows) << table;
	}
	// filters, projections and counts go through the index scan and stay exact, on one and four threads
	for (auto threads : {"1", "4"}) {
		Exec(con, std::string("SET threads = ") + threads);
		for (auto where : {"", "WHERE num > 100", "WHERE flag AND small < 50", "WHERE body IS NULL",
		                   "WHERE ratio BETWEEN 0.1 AND 0.5 OR id = 7", "WHERE body LIKE '%a%'",
		                   "WHERE tag = 'x' OR cnt >= 100"}) {
			EXPECT_EQ(SortedRows(con, std::string("SELECT id, body FROM docs.main.docs ") + where),
			          SortedRows(con, std::string("SELECT id, body FROM plain ") + where))
			    << where;
			EXPECT_EQ(SortedRows(con, std::string("SELECT count(*) FROM docs.main.main ") + where),
			          SortedRows(con, std::string("SELECT count(*) FROM plain ") + where))
			    << where;
		}
	}
	Exec(con, "RESET threads");
}

// A tenant's database is stored under the tenant's prefix; its index table is still the database's
// name as the tenant wrote it, beside "main".
TEST_F(AttachTest, TenantReachesTheIndexTableByTheNameItWrote) {
	Connection tenant(db);
	Exec(tenant, "SET vesperline.base_path = " + Quoted(fs::canonical(temp.path()).string()));
	Exec(tenant, "SET vesperline.tenant_id = 'alpha'");
	Exec(tenant, "ATTACH 'index-a' AS bq (TYPE quarrix)");
	for (auto table : {"bq.main.bq", "bq.main.main", "bq.main.BQ"}) {
		EXPECT_EQ(Scalar(tenant, std::string("SELECT count(*) FROM ") + table), "600") << table;
	}
	EXPECT_EQ(Scalar(tenant, "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM duckdb_tables() "
	                         "WHERE database_name = 'bq'"),
	          "bq,main");
	Exec(tenant, "DETACH bq");
}

TEST_F(AttachTest, TheCheckedPathIsWhatTheCatalogKeeps) {
	// a link and a "." step: the map, the scan and the client all get the canonical folder
	fs::create_directory_symlink(index_a, temp / "link-a");
	Exec(con, "ATTACH " + Quoted((temp / "." / "link-a").string()) + " AS docs (TYPE quarrix)");
	EXPECT_EQ(MapEntry("docs"), fs::canonical(index_a).string());
	EXPECT_EQ(Scalar(con, "SELECT count(*) FROM docs.main.docs"), "600");
}

TEST_F(AttachTest, SchemaHoldsExactlyTheTwoEntriesAndNothingPersists) {
	Exec(con, "ATTACH " + Quoted(index_a) + " AS docs (TYPE quarrix)");
	auto other = ErrorOf(con, "SELECT * FROM docs.main.other");
	EXPECT_NE(other.find("other"), std::string::npos) << other;
	EXPECT_NE(other.find("does not exist"), std::string::npos) << other;
	auto listing = "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM duckdb_tables() "
	               "WHERE database_name = 'docs'";
	EXPECT_EQ(Scalar(con, listing), "docs,main");

	// a table made inside the attached database lives in memory only
	Exec(con, "CREATE TABLE docs.main.extra (x INTEGER)");
	Exec(con, "INSERT INTO docs.main.extra VALUES (1)");
	EXPECT_EQ(Scalar(con, "SELECT count(*) FROM docs.main.extra"), "1");
	Exec(con, "DETACH docs");
	Exec(con, "ATTACH " + Quoted(index_a) + " AS docs (TYPE quarrix)");
	EXPECT_EQ(Scalar(con, listing), "docs,main");
}

TEST_F(AttachTest, UnopenableLocalPathFailsWithWarmupMessageAndLeavesNoName) {
	auto missing = (temp / "no-index-here").string();
	fs::create_directories(missing);
	auto error = ErrorOf(con, "ATTACH " + Quoted(missing) + " AS ghost (TYPE quarrix)");
	EXPECT_NE(error.find("quarrix_warmup failed for '" + missing + "': "), std::string::npos) << error;
	EXPECT_EQ(MapEntry("ghost"), "");
	EXPECT_EQ(Scalar(con, "SELECT count(*) FROM duckdb_databases() WHERE database_name = 'ghost'"),
	          "0");
}

TEST_F(AttachTest, UnreadableSchemaGivesViewOverReadQuarrixWithQuotedPath) {
	auto quoted_dir = (temp / "it's index").string();
	quarrix_test::WriteFixtureIndex(con, "SELECT * FROM plain WHERE id < 5", quoted_dir,
	                                {quarrix_test::FixtureTextFields(), 0});
	Exec(con, "ATTACH " + Quoted(quoted_dir) + " AS q (TYPE quarrix)");
	// the index goes unreadable between the attach and the first lookup
	quarrix_index_cache_drop(quoted_dir.c_str());
	fs::remove(fs::path(quoted_dir) / "meta.json");

	auto view_sql = Scalar(con, "SELECT sql FROM duckdb_views() WHERE database_name = 'q' AND view_name = 'q'");
	EXPECT_NE(view_sql.find("read_quarrix(" + Quoted(quoted_dir) + ")"), std::string::npos) << view_sql;
	// binding the view runs read_quarrix, whose own error is what the query sees
	auto error = ErrorOf(con, "SELECT * FROM q.main.main");
	EXPECT_NE(error.find("quarrix_get_schema failed: "), std::string::npos) << error;
}

TEST_F(AttachTest, UnreachableObjectStoreAttachesReadWriteWithAViewOverReadQuarrix) {
	plat::testing::ScopedEnv cache("QUARRIX_CACHE_DIR", (temp / "cache").string());
	// nothing listens on port 1 of the loopback address
	Exec(con, "CREATE SECRET nowhere (TYPE s3, KEY_ID 'k', SECRET 's', REGION 'us-east-1', "
	          "ENDPOINT '127.0.0.1:1', URL_STYLE 'path', USE_SSL false)");
	const std::string url = "s3://unreachable-bucket/it's.bundle";
	Exec(con, "ATTACH " + Quoted(url) + " AS far (TYPE quarrix)");
	EXPECT_EQ(MapEntry("far"), url);
	// no READ_WRITE given, and the database is not made read-only for being remote
	EXPECT_EQ(Scalar(con, "SELECT readonly FROM duckdb_databases() WHERE database_name = 'far'"), "false");
	auto view_sql = Scalar(con, "SELECT sql FROM duckdb_views() WHERE database_name = 'far' AND view_name = 'far'");
	EXPECT_NE(view_sql.find("read_quarrix('s3://unreachable-bucket/it''s.bundle')"), std::string::npos) << view_sql;
	EXPECT_EQ(Scalar(con, "SELECT count(*) FROM duckdb_views() WHERE database_name = 'far'"), "2");
	auto error = ErrorOf(con, "SELECT * FROM far.main.main");
	EXPECT_NE(error.find("quarrix_get_schema failed: "), std::string::npos) << error;
}

TEST_F(AttachTest, ExplicitReadOnlyStaysReadOnly) {
	Exec(con, "ATTACH " + Quoted(index_a) + " AS ro (TYPE quarrix, READ_ONLY)");
	Exec(con, "ATTACH " + Quoted(index_b) + " AS rw (TYPE quarrix)");
	EXPECT_EQ(Scalar(con, "SELECT readonly FROM duckdb_databases() WHERE database_name = 'ro'"), "true");
	EXPECT_EQ(Scalar(con, "SELECT readonly FROM duckdb_databases() WHERE database_name = 'rw'"), "false");
	auto error = ErrorOf(con, "INSERT INTO ro.main.ro SELECT * FROM plain LIMIT 1");
	EXPECT_NE(error.find("read-only"), std::string::npos) << error;
	EXPECT_EQ(Scalar(con, "SELECT count(*) FROM ro.main.ro"), "600");
}

TEST_F(AttachTest, DetachRemovesNameResolution) {
	Exec(con, "ATTACH " + Quoted(index_a) + " AS docs (TYPE quarrix)");
	EXPECT_EQ(MapEntry("docs"), index_a);
	EXPECT_EQ(Scalar(con, "SELECT count(*) FROM quarrix_search('docs', '')"),
	          "600");

	Exec(con, "DETACH docs");
	EXPECT_EQ(MapEntry("docs"), "");
	// 'docs' is a path again, and no index lives there
	EXPECT_NE(ErrorOf(con, "SELECT count(*) FROM quarrix_search('docs', '')"), "");

	// the name reused by a second ATTACH resolves to the new index, and DETACH takes it away again
	Exec(con, "ATTACH " + Quoted(index_b) + " AS docs (TYPE quarrix)");
	EXPECT_EQ(MapEntry("docs"), index_b);
	EXPECT_EQ(Scalar(con, "SELECT count(*) FROM quarrix_search('docs', '')"),
	          "10");
	Exec(con, "DETACH docs");
	EXPECT_EQ(MapEntry("docs"), "");
	EXPECT_NE(ErrorOf(con, "SELECT count(*) FROM quarrix_search('docs', '')"), "");
}

TEST_F(AttachTest, DetachDropsTheIndexFromTheClientCache) {
	Exec(con, "ATTACH " + Quoted(index_a) + " AS docs (TYPE quarrix)");
	EXPECT_EQ(quarrix_segment_count(index_a.c_str(), nullptr), 3);
	Exec(con, "DETACH docs");
	// the folder now holds another index: only an index opened anew sees it
	fs::remove_all(index_a);
	fs::copy(index_b, index_a, fs::copy_options::recursive);
	EXPECT_EQ(quarrix_segment_count(index_a.c_str(), nullptr), 1);
}

TEST_F(AttachTest, OldCatalogGoingAwayLeavesTheReusedNameAlone) {
	Exec(con, "ATTACH " + Quoted(index_a) + " AS docs (TYPE quarrix)");
	// another connection's transaction keeps the first database alive past its DETACH and the second
	// ATTACH under the same name
	Connection other(db);
	Exec(other, "BEGIN");
	Exec(other, "SELECT count(*) FROM docs.main.docs");
	Exec(con, "DETACH docs");
	Exec(con, "ATTACH " + Quoted(index_b) + " AS docs (TYPE quarrix)");
	Exec(other, "COMMIT");
	EXPECT_EQ(MapEntry("docs"), index_b);
	EXPECT_EQ(Scalar(con, "SELECT count(*) FROM docs.main.docs"), "10");
	EXPECT_EQ(Scalar(con, "SELECT count(*) FROM quarrix_search('docs', '')"), "10");

	// ATTACH OR REPLACE: the replaced catalog leaves the newer holding in place
	Exec(con, "ATTACH OR REPLACE " + Quoted(index_a) + " AS docs (TYPE quarrix)");
	EXPECT_EQ(MapEntry("docs"), index_a);
	EXPECT_EQ(Scalar(con, "SELECT count(*) FROM docs.main.docs"), "600");
}

TEST_F(AttachTest, AttachUnderATakenNameFailsAndKeepsTheHolder) {
	Exec(con, "ATTACH " + Quoted(index_a) + " AS docs (TYPE quarrix)");
	auto error = ErrorOf(con, "ATTACH " + Quoted(index_b) + " AS docs (TYPE quarrix)");
	EXPECT_NE(error.find("already exists"), std::string::npos) << error;
	EXPECT_EQ(MapEntry("docs"), index_a);
	EXPECT_EQ(Scalar(con, "SELECT count(*) FROM quarrix_search('docs', '')"),
	          "600");
}

TEST_F(AttachTest, ChangesTheIndexCannotTakeAreRefusedWithoutHarm) {
	Exec(con, "ATTACH " + Quoted(index_a) + " AS docs (TYPE quarrix)");
	auto returning = ErrorOf(con, "INSERT INTO docs.main.docs SELECT * FROM plain LIMIT 1 RETURNING id");
	EXPECT_NE(returning.find("Not implemented Error"), std::string::npos) << returning;
	EXPECT_NE(returning.find("RETURNING"), std::string::npos) << returning;
	// the engine binds these as a MERGE over unique constraints, which an index table has none of
	for (auto sql : {"INSERT INTO docs.main.docs SELECT * FROM plain LIMIT 1 ON CONFLICT DO NOTHING",
	                 "INSERT OR REPLACE INTO docs.main.docs SELECT * FROM plain LIMIT 1",
	                 "INSERT INTO docs.main.docs SELECT * FROM plain LIMIT 1 ON CONFLICT (id) DO NOTHING"}) {
		EXPECT_NE(ErrorOf(con, sql), "") << sql;
	}
	for (auto sql : {"UPDATE docs.main.docs SET tag = 'x' WHERE id = 1", "DELETE FROM docs.main.docs WHERE id = 1",
	                 "MERGE INTO docs.main.docs USING plain ON docs.id = plain.id WHEN MATCHED THEN DELETE",
	                 "MERGE INTO docs.main.docs USING (SELECT * FROM plain LIMIT 1) p ON docs.id = p.id "
	                 "WHEN NOT MATCHED THEN INSERT VALUES (p.id, p.num, p.cnt, p.small, p.ratio, p.flag, p.ts, "
	                 "p.tag, p.body, p.doc::VARCHAR)"}) {
		auto error = ErrorOf(con, sql);
		EXPECT_NE(error.find("Not implemented Error"), std::string::npos) << sql << ": " << error;
	}
	// nor does DuckDB's own storage, indexes or column changes apply
	for (auto sql : {"CREATE INDEX ix ON docs.main.docs (id)", "ALTER TABLE docs.main.docs ADD PRIMARY KEY (id)",
	                 "ALTER TABLE docs.main.docs ADD COLUMN z INTEGER", "ALTER TABLE docs.main.docs RENAME TO d2",
	                 "DROP TABLE docs.main.main", "TRUNCATE docs.main.docs"}) {
		auto error = ErrorOf(con, sql);
		EXPECT_NE(error.find("Not implemented Error"), std::string::npos) << sql << ": " << error;
	}
	// a comment is the catalog's, not the index's
	Exec(con, "COMMENT ON TABLE docs.main.docs IS 'the corpus'");
	EXPECT_EQ(Scalar(con, "SELECT comment FROM duckdb_tables() WHERE database_name = 'docs' AND table_name = 'docs'"),
	          "the corpus");
	// the database is still usable and the index unchanged
	EXPECT_EQ(Scalar(con, "SELECT count(*) FROM docs.main.docs"), "600");
	EXPECT_EQ(Scalar(con, "SELECT count(*) FROM docs.main.main"), "600");
}

} // namespace
} // namespace duckdb
