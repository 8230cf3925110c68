/*
 * Runs SQL for the tests and builds the database that a suite of scan tests shares. SetUpTestSuite
 * fills a source table, writes it out twice as an index and reads one of them back into a plain
 * table, so that a test can put the same query to an index and to the table and compare the sorted
 * texts. Folder, database and connection are static, so what one test changes in them is still
 * there for the next.
 */
#include "database/quarrix_extension/tests/scan_test_support.hpp"

#include "platform/text/sql_literal.hpp"

#include <algorithm>

namespace quarrix_test {

std::unique_ptr<plat::testing::TempDir> ScanFixture::dir_;
std::unique_ptr<duckdb::DuckDB> ScanFixture::db_;
std::unique_ptr<duckdb::Connection> ScanFixture::con_;

std::vector<std::string> SortedRows(duckdb::Connection &con, const std::string &sql) {
	auto result = RunSql(con, sql);
	std::vector<std::string> rows;
	for (duckdb::idx_t r = 0; r < result->RowCount(); r++) {
		std::string row;
		for (duckdb::idx_t c = 0; c < result->ColumnCount(); c++) {
			row += (c ? "|" : "") + result->GetValue(c, r).ToString();
		}
		rows.push_back(std::move(row));
	}
	// Without an ORDER BY two scans may return equal rows in different orders. The order here is
	// that of texts, so "10" comes before "9".
	std::sort(rows.begin(), rows.end());
	return rows;
}

std::string QueryError(duckdb::Connection &con, const std::string &sql) {
	auto result = con.Query(sql);
	return result->HasError() ? result->GetError() : std::string();
}

duckdb::unique_ptr<duckdb::MaterializedQueryResult> QueryExpectingSuccess(duckdb::Connection &con,
                                                                         const std::string &sql) {
	auto result = con.Query(sql);
	// A non-fatal check, so the caller still gets a result, which then carries the error instead
	// of rows.
	EXPECT_FALSE(result->HasError()) << sql << "\n" << result->GetError();
	return result;
}

std::string QueryExpectingFailure(duckdb::Connection &con, const std::string &sql) {
	auto result = con.Query(sql);
	EXPECT_TRUE(result->HasError()) << sql;
	return result->HasError() ? result->GetError() : std::string();
}

std::string Quote(const std::string &text) {
	return plat::sql_string_literal(text);
}

std::string ScanFixture::MultiPath() {
	return (dir_->path() / "multi").string();
}

std::string ScanFixture::SinglePath() {
	return (dir_->path() / "single").string();
}

void ScanFixture::SetUpTestSuite() {
	dir_ = std::make_unique<plat::testing::TempDir>();
	db_ = std::make_unique<duckdb::DuckDB>(nullptr);
	con_ = std::make_unique<duckdb::Connection>(*db_);
	// 5000 rows at 1300 per segment fill three segments and leave 1100 rows for the fourth.
	CreateFixtureTable(*con_, "src", kRows, 7);
	FixtureIndexOptions options;
	options.text_fields = FixtureTextFields();
	options.rows_per_segment = kRowsPerSegment;
	WriteFixtureIndex(*con_, "SELECT * FROM src", MultiPath(), options);
	options.rows_per_segment = 0;
	WriteFixtureIndex(*con_, "SELECT * FROM src", SinglePath(), options);
	// the brute-force side: the same rows in a plain table, with the types the index gives them
	RunSql(*con_, "CREATE TABLE plain AS SELECT * FROM read_quarrix(" + Quote(SinglePath()) + ")");
}

void ScanFixture::TearDownTestSuite() {
	// Released in the reverse order of creation: the connection before its database, and the
	// folder only when both are gone.
	con_.reset();
	db_.reset();
	dir_.reset();
}

} // namespace quarrix_test
