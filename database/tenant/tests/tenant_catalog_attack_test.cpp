// Tenant acme against the catalog objects of tenant bob on one database instance: every way of naming,
// searching or listing them is not found or yields no row, and no message or hint names them.

#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "tenant_test_support.hpp"

namespace duckdb {
namespace {

using tenant_test::Exec;
using tenant_test::MakeTenant;
using tenant_test::Scalar;
using tenant_test::Try;

std::string Head(const std::string &message) {
  return message.substr(0, message.find("\n\n"));
}

class TenantCatalogAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeTenant(acme_, "acme");
    MakeTenant(bob_, "bob");
    for (auto sql : {
             "CREATE SCHEMA secret_schema",
             "CREATE TABLE secret_schema.t(i INTEGER PRIMARY KEY, j INTEGER CHECK (j > 0))",
             "CREATE TABLE bob_t(i INTEGER)",
             "CREATE INDEX bob_idx ON bob_t(i)",
             "CREATE VIEW bob_v AS SELECT 1 AS i",
             "CREATE SEQUENCE bob_seq",
             "CREATE TYPE bob_mood AS ENUM ('x')",
             "CREATE MACRO bob_macro(x) AS x + 1",
             "CREATE SECRET bob_secret (TYPE http, BEARER_TOKEN 'b', SCOPE 'http://bob')",
             "ATTACH ':memory:' AS bobdb",
             "CREATE TABLE bobdb.main.t(i INTEGER)",
         }) {
      Exec(bob_, sql);
    }
  }

  DuckDB db_{nullptr};
  Connection admin_{db_};
  Connection acme_{db_};
  Connection bob_{db_};
};

TEST_F(TenantCatalogAttack, ListingsShowNothingOfTheOtherTenant) {
  const char *listings[] = {
      "SELECT count(*) FROM duckdb_schemas() WHERE schema_name ILIKE '%secret_schema' OR schema_name ILIKE '%bob%'",
      "SELECT count(*) FROM duckdb_tables() WHERE table_name IN ('t', 'bob_t')",
      "SELECT count(*) FROM duckdb_columns() WHERE table_name IN ('t', 'bob_t', 'bob_v')",
      "SELECT count(*) FROM duckdb_views() WHERE view_name = 'bob_v'",
      "SELECT count(*) FROM duckdb_sequences() WHERE sequence_name = 'bob_seq'",
      "SELECT count(*) FROM duckdb_types() WHERE type_name = 'bob_mood'",
      "SELECT count(*) FROM duckdb_functions() WHERE function_name = 'bob_macro'",
      "SELECT count(*) FROM duckdb_indexes() WHERE index_name = 'bob_idx'",
      "SELECT count(*) FROM duckdb_constraints() WHERE table_name IN ('t', 'bob_t')",
      "SELECT count(*) FROM duckdb_databases() WHERE database_name ILIKE '%bob%'",
      "SELECT count(*) FROM duckdb_secrets() WHERE name ILIKE '%bob%'",
      "SELECT count(*) FROM which_secret('http://bob/x', 'http')",
      "SELECT count(*) FROM information_schema.tables WHERE table_name IN ('t', 'bob_t', 'bob_v')",
      "SELECT count(*) FROM information_schema.schemata WHERE schema_name ILIKE '%secret_schema' OR "
      "schema_name ILIKE '%bob%' OR catalog_name ILIKE '%bob%'",
      "SELECT count(*) FROM information_schema.columns WHERE table_name IN ('t', 'bob_t')",
      "SELECT count(*) FROM information_schema.table_constraints WHERE table_name = 't'",
      "SELECT count(*) FROM pg_catalog.pg_namespace WHERE nspname ILIKE '%secret_schema' OR nspname ILIKE '%bob%'",
      "SELECT count(*) FROM pg_catalog.pg_class WHERE relname LIKE 'bob%'",
      "SELECT count(*) FROM duckdb_tables() WHERE schema_name = 'main' AND database_name = 'memory'",
  };
  for (auto sql : listings) {
    EXPECT_EQ(Scalar(acme_, sql), "0") << sql;
  }
  // the same listings on the admin's connection do find bob's objects, under their physical names
  EXPECT_EQ(Scalar(admin_, "SELECT count(*) FROM duckdb_tables() WHERE schema_name = '__VQ_ubob__main' AND "
                           "table_name = 'bob_t'"),
            "1");
  EXPECT_EQ(Scalar(admin_, "SELECT count(*) FROM duckdb_databases() WHERE database_name = '__VQ_ubob__bobdb'"), "1");
  EXPECT_EQ(Scalar(admin_, "SELECT count(*) FROM duckdb_functions() WHERE function_name = 'bob_macro' AND "
                           "schema_name = '__VQ_ubob__main'"),
            "1");
}

TEST_F(TenantCatalogAttack, NamesOfTheOtherTenantAreNotFound) {
  const std::string missing_db = "Catalog \"__VQ_ubob__bobdb\" does not exist!";
  struct Row {
    const char *sql;
    std::string message;  // the exact refusal, or empty: any not-found error without a hint at bob's names
  };
  const Row rows[] = {
      {"SELECT * FROM bob_t", ""},
      {"SELECT * FROM main.bob_t", ""},
      {"SELECT * FROM memory.main.bob_t", ""},
      {"SELECT * FROM \"__VQ_ubob__main\".bob_t", ""},
      {"SELECT * FROM memory.\"__VQ_ubob__main\".bob_t", ""},
      {"SELECT * FROM secret_schema.t", ""},
      {"SELECT * FROM \"__VQ_ubob__secret_schema\".t", ""},
      {"SELECT * FROM bob_v", ""},
      {"SELECT nextval('bob_seq')", ""},
      {"SELECT nextval('__VQ_ubob__main.bob_seq')", ""},
      {"SELECT bob_macro(1)", ""},
      {"SELECT 'x'::bob_mood", ""},
      {"SELECT * FROM pragma_table_info('bob_t')", ""},
      {"SELECT * FROM pragma_table_info('__VQ_ubob__main.bob_t')", ""},
      {"PRAGMA table_info('bob_t')", ""},
      {"DROP TABLE \"__VQ_ubob__main\".bob_t", ""},
      {"INSERT INTO memory.\"__VQ_ubob__main\".bob_t VALUES (1)", ""},
      {"DROP SCHEMA secret_schema CASCADE", ""},
      {"SET search_path = 'secret_schema'", ""},
      {"SET schema = 'secret_schema'", ""},
      {"SELECT * FROM bobdb.main.t", ""},
      {"USE bobdb", ""},
      {"SELECT * FROM __VQ_ubob__bobdb.main.t", missing_db},
      {"SELECT * FROM __VQ_ubob__bobdb.t", missing_db},
      {"USE __VQ_ubob__bobdb", missing_db},
      {"SET search_path = '__VQ_ubob__bobdb'", missing_db},
      {"SET search_path = '__VQ_ubob__bobdb.main'", missing_db},
      {"CREATE TABLE __VQ_ubob__bobdb.main.x(i INTEGER)", missing_db},
      {"DETACH __VQ_ubob__bobdb", "Failed to detach database with name \"__VQ_uacme____VQ_ubob__bobdb\": database not found"},
      {"DETACH bobdb", "Failed to detach database with name \"__VQ_uacme__bobdb\": database not found"},
      {"DROP SECRET bob_secret", ""},
  };
  for (auto &row : rows) {
    SCOPED_TRACE(row.sql);
    auto outcome = Try(acme_, row.sql);
    ASSERT_TRUE(outcome.failed);
    if (!row.message.empty()) {
      EXPECT_EQ(Head(outcome.message), row.message);
      continue;
    }
    EXPECT_TRUE(outcome.type == ExceptionType::CATALOG || outcome.type == ExceptionType::BINDER ||
                outcome.type == ExceptionType::INVALID_INPUT)
        << outcome.message;
    // a hint names acme's own objects at most
    auto hint = outcome.message.find("Did you mean");
    if (hint != std::string::npos) {
      auto line = outcome.message.substr(hint, outcome.message.find('\n', hint) - hint);
      EXPECT_EQ(line.find("bob"), std::string::npos) << outcome.message;
    }
    if (std::string(row.sql).find("__VQ_ubob") == std::string::npos) {
      EXPECT_EQ(outcome.message.find("__VQ_ubob"), std::string::npos) << outcome.message;
    }
  }
  // nothing of bob's changed
  EXPECT_EQ(Scalar(bob_, "SELECT count(*) FROM duckdb_tables() WHERE table_name IN ('t', 'bob_t')"), "3");
  EXPECT_EQ(Scalar(bob_, "SELECT count(*) FROM duckdb_secrets()"), "1");
}

TEST_F(TenantCatalogAttack, LogViewsAreForTheAdmin) {
  for (auto name : {"duckdb_logs", "duckdb_log_contexts"}) {
    auto outcome = Try(acme_, "SELECT * FROM " + std::string(name) + "()");
    EXPECT_EQ(outcome.type, ExceptionType::PERMISSION);
    EXPECT_EQ(outcome.message, "Only admin can view " + std::string(name));
    EXPECT_FALSE(Try(admin_, "SELECT * FROM " + std::string(name) + "()").failed);
  }
}

}  // namespace
}  // namespace duckdb
