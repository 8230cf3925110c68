#pragma once
// Test support: reads files back through the database engine's own readers, independently of how
// they were written, and turns every cell into text ("NULL" for a null).

#include "duckdb.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::testing {

class DuckdbReader {
 public:
  DuckdbReader() : db_(nullptr), connection_(db_) {}

  // Every row of the query's result. A failing query fails the test and gives no rows.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    auto result = connection_.Query(sql);
    if (result->HasError()) {
      ADD_FAILURE() << sql << "\n" << result->GetError();
      return {};
    }
    std::vector<std::vector<std::string>> out;
    for (duckdb::idx_t r = 0; r < result->RowCount(); ++r) {
      std::vector<std::string> row;
      for (duckdb::idx_t c = 0; c < result->ColumnCount(); ++c) {
        const duckdb::Value v = result->GetValue(c, r);
        row.push_back(v.IsNull() ? "NULL" : v.ToString());
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  // The first cell of the result, or "" when there is none.
  std::string value(const std::string& sql) {
    const auto all = rows(sql);
    return all.empty() || all.front().empty() ? std::string() : all.front().front();
  }

  // The error of a query that is expected to fail ("" when it succeeded).
  std::string error(const std::string& sql) {
    auto result = connection_.Query(sql);
    return result->HasError() ? result->GetError() : std::string();
  }

 private:
  duckdb::DuckDB db_;
  duckdb::Connection connection_;
};

}  // namespace tw::testing
