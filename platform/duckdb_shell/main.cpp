// duckdb: a small command-line program over the database engine library, for machines that have no
// other. With "-version" it prints the engine's version; with no arguments it runs the SQL statements
// read from standard input, in order, against a fresh in-memory database, stopping at the first that
// fails. Errors go to standard error; the exit status is 0 only when every statement succeeded.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "duckdb.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "-version" || std::string(argv[1]) == "--version")) {
    std::printf("%s %s\n", duckdb::DuckDB::LibraryVersion(), duckdb::DuckDB::SourceID());
    return 0;
  }
  if (argc != 1) {
    std::fprintf(stderr, "Usage: %s [-version] < script.sql\n", argv[0]);
    return 2;
  }
  const std::string sql((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  try {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    auto statements = con.ExtractStatements(sql);
    for (auto& statement : statements) {
      auto result = con.Query(std::move(statement));
      if (result->HasError()) {
        std::fprintf(stderr, "Error: %s\n", result->GetError().c_str());
        return 1;
      }
      if (result->type == duckdb::QueryResultType::MATERIALIZED_RESULT && result->ColumnCount() > 0) {
        auto& rows = static_cast<duckdb::MaterializedQueryResult&>(*result);
        if (rows.RowCount() > 0) std::fputs(rows.ToString().c_str(), stdout);
      }
    }
  } catch (const std::exception& e) {
    duckdb::ErrorData error(e);
    std::fprintf(stderr, "Error: %s\n", error.Message().c_str());
    return 1;
  }
  return 0;
}
