#pragma once
// Test support for tenant connections: running SQL and checking the exact refusal.

#include <gtest/gtest.h>

#include <string>

#include "duckdb.hpp"

namespace tenant_test {

// Runs `sql` and fails the test when it does not succeed.
inline duckdb::unique_ptr<duckdb::MaterializedQueryResult> Exec(duckdb::Connection &con, const std::string &sql) {
  auto result = con.Query(sql);
  EXPECT_FALSE(result->HasError()) << sql << ": " << result->GetError();
  return result;
}

// The exception type and raw message of a failed statement, or an empty message for success.
struct Outcome {
  duckdb::ExceptionType type = duckdb::ExceptionType::INVALID;
  std::string message;
  bool failed = false;
};

inline Outcome Try(duckdb::Connection &con, const std::string &sql) {
  auto result = con.Query(sql);
  Outcome outcome;
  if (result->HasError()) {
    outcome.failed = true;
    outcome.type = result->GetErrorType();
    outcome.message = result->GetErrorObject().RawMessage();
  }
  return outcome;
}

inline std::string Scalar(duckdb::Connection &con, const std::string &sql) {
  auto result = Exec(con, sql);
  if (result->HasError() || result->RowCount() == 0) return "<none>";
  auto value = result->GetValue(0, 0);
  return value.IsNull() ? "NULL" : value.ToString();
}

// Runs a prepared statement without parameters, its result materialized.
inline duckdb::unique_ptr<duckdb::MaterializedQueryResult> RunPrepared(duckdb::PreparedStatement &prepared) {
  duckdb::vector<duckdb::Value> none;
  return duckdb::unique_ptr_cast<duckdb::QueryResult, duckdb::MaterializedQueryResult>(prepared.Execute(none, false));
}

// A connection of tenant `id` whose id is already locked by a first statement.
inline void MakeTenant(duckdb::Connection &con, const std::string &id) {
  Exec(con, "SET vesperline.tenant_id = '" + id + "'");
  Exec(con, "SELECT 1");
}

// A new connection of tenant `id` with base path `base`, its id locked; for an empty id, a connection
// without a tenant.
inline duckdb::unique_ptr<duckdb::Connection> OpenTenant(duckdb::DuckDB &db, const std::string &id,
                                                         const std::string &base) {
  auto con = duckdb::make_uniq<duckdb::Connection>(db);
  if (!id.empty()) {
    Exec(*con, "SET vesperline.base_path = '" + base + "'");
    MakeTenant(*con, id);
  }
  return con;
}

// Runs every case of a table (each with a `name` and a `run(world, as_tenant)`) on a fresh World, once on
// a tenant connection and once on a connection without a tenant.
template <class World, class Cases>
void RunAsTenantAndWithout(const Cases &cases) {
  for (auto &one : cases) {
    for (bool as_tenant : {true, false}) {
      SCOPED_TRACE(std::string(one.name) + (as_tenant ? " (tenant)" : " (no tenant)"));
      World world;
      one.run(world, as_tenant);
    }
  }
}

}  // namespace tenant_test
