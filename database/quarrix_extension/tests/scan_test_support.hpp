// Shared set-up of the extension's SQL tests: statements that must succeed or fail, and for the scan
// tests one database with the extension loaded, a fixture table, indexes written from it and the plain
// table that answers every query by brute force.
#pragma once

#include "database/quarrix_extension/tests/fixture_index.hpp"

#include "platform/testing/temp_dir.hpp"

#include "duckdb.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quarrix_test {

//! The rows of a query as texts ("a|b|c", NULL as "NULL"), sorted: a multiset to compare.
std::vector<std::string> SortedRows(duckdb::Connection &con, const std::string &sql);

//! The error of a query that must fail, or "" when it succeeded.
std::string QueryError(duckdb::Connection &con, const std::string &sql);

//! A statement that must succeed: its result; a failure is reported with the statement and its error.
duckdb::unique_ptr<duckdb::MaterializedQueryResult> QueryExpectingSuccess(duckdb::Connection &con,
                                                                         const std::string &sql);

//! The error of a statement that must fail; a success is reported with the statement.
std::string QueryExpectingFailure(duckdb::Connection &con, const std::string &sql);

//! A SQL string literal.
std::string Quote(const std::string &text);

class ScanFixture : public ::testing::Test {
protected:
	static constexpr uint64_t kRows = 5000;
	static constexpr uint64_t kRowsPerSegment = 1300; // 4 segments

	static void SetUpTestSuite();
	static void TearDownTestSuite();

	//! an index of the fixture rows in several segments, and the same rows in one segment
	static std::string MultiPath();
	static std::string SinglePath();

	static std::unique_ptr<plat::testing::TempDir> dir_;
	static std::unique_ptr<duckdb::DuckDB> db_;
	static std::unique_ptr<duckdb::Connection> con_;
};

} // namespace quarrix_test
