// Tenant schemas in the shared default database: each tenant creates, finds and drops its schemas by the
// names it writes, never reaches another tenant's, and the admin sees the physical names.

#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "tenant_test_support.hpp"

namespace duckdb {
namespace {

using tenant_test::Exec;
using tenant_test::MakeTenant;
using tenant_test::Scalar;
using tenant_test::Try;

// Runs the same kind of SQL on three connections to one in-memory database, two with a tenant and
// one without, and compares what each can create, find and list. The fixture first gives acme and
// bob their tenants and then creates rows whose numbers tell the tables apart; the tests add
// acme's objects and check the stored names through the admin. Head keeps an error message up to
// its first blank line, or whole if there is none. That leaves out the excerpt of the statement,
// which would repeat any prefix the test wrote itself, but keeps a hint on the line before.
std::string Head(const std::string &message) {
  return message.substr(0, message.find("\n\n"));
}

// The admin connection never gets a tenant, so it shows names as stored and serves as the
// reference for what acme and bob did.
class TenantSchemas : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tenants come before any other statement: a schema created earlier on these connections would
    // be stored without a prefix.
    MakeTenant(acme_, "acme");
    MakeTenant(bob_, "bob");
    // The fixture's values are 1 for the admin's table, 2 for bob's sales.t and 3 for bob_t, so a
    // query that reaches the wrong table shows it by its result.
    Exec(admin_, "CREATE TABLE main.admin_only AS SELECT 1 AS i");
    Exec(bob_, "CREATE SCHEMA sales");
    Exec(bob_, "CREATE TABLE sales.t AS SELECT 2 AS i");
    Exec(bob_, "CREATE TABLE bob_t AS SELECT 3 AS i");
  }

  // The database is declared before the connections built from it: members are initialized in this
  // order and destroyed in reverse.
  DuckDB db_{nullptr};
  Connection admin_{db_};
  Connection acme_{db_};
  Connection bob_{db_};
};

TEST_F(TenantSchemas, OwnSchemasByTheirWrittenNames) {
  // Bob already has a schema of this name. Both can exist because they are stored as
  // `__VQ_uacme__sales` and `__VQ_ubob__sales`.
  Exec(acme_, "CREATE SCHEMA sales");
  Exec(acme_, "CREATE TABLE sales.t AS SELECT 1 AS i");
  EXPECT_EQ(Scalar(acme_, "SELECT i FROM sales.t"), "1");
  EXPECT_EQ(Scalar(acme_, "SELECT i FROM memory.sales.t"), "1");
  EXPECT_EQ(Scalar(bob_, "SELECT i FROM sales.t"), "2");
  // the admin sees both physical schemas
  EXPECT_EQ(Scalar(admin_, "SELECT i FROM \"__VQ_uacme__sales\".t"), "1");
  EXPECT_EQ(Scalar(admin_, "SELECT i FROM \"__VQ_ubob__sales\".t"), "2");

  // The existence check must look at the mapped name: the first form finds acme's schema and does
  // nothing, the second fails on it.
  Exec(acme_, "CREATE SCHEMA IF NOT EXISTS sales");
  EXPECT_TRUE(Try(acme_, "CREATE SCHEMA sales").failed);
  // Run twice on purpose: the first call creates the schema, the second has to find and replace
  // it.
  Exec(acme_, "CREATE OR REPLACE SCHEMA other");
  Exec(acme_, "CREATE OR REPLACE SCHEMA other");
  Exec(acme_, "SET search_path = 'sales'");
  EXPECT_EQ(Scalar(acme_, "SELECT i FROM t"), "1");
  // The search path leaves sales before the schema is dropped, so later statements do not resolve
  // against a schema that is gone.
  Exec(acme_, "SET search_path = 'main'");
  Exec(acme_, "DROP SCHEMA sales CASCADE");
  EXPECT_EQ(Scalar(admin_, "SELECT count(*) FROM duckdb_schemas() WHERE schema_name = '__VQ_uacme__sales'"), "0");
  // The drop removed acme's stored schema alone; bob's, written with the same name, still answers.
  EXPECT_EQ(Scalar(bob_, "SELECT i FROM sales.t"), "2");

  // unqualified tables land in the tenant's own main schema
  Exec(acme_, "CREATE TABLE mine AS SELECT 4 AS i");
  EXPECT_EQ(Scalar(acme_, "SELECT i FROM main.mine"), "4");
  EXPECT_EQ(Scalar(admin_, "SELECT i FROM \"__VQ_uacme__main\".mine"), "4");
  EXPECT_TRUE(Try(admin_, "SELECT i FROM main.mine").failed);
}

TEST_F(TenantSchemas, OtherTenantsAndTheDefaultMainAreNotFound) {
  // Acme has created nothing in this test, so sales.t and the search path sales could resolve only
  // to bob's schema, and each statement has to fail.
  const char *statements[] = {
      "SELECT * FROM admin_only",
      "SELECT * FROM main.admin_only",
      "SELECT * FROM memory.main.admin_only",
      "SELECT * FROM bob_t",
      "SELECT * FROM \"__VQ_ubob__sales\".t",
      "SELECT * FROM memory.\"__VQ_ubob__main\".bob_t",
      "SELECT * FROM sales.t",
      "SELECT * FROM pragma_table_info('admin_only')",
      "SET search_path = 'sales'",
  };
  for (auto sql : statements) {
    auto outcome = Try(acme_, sql);
    EXPECT_TRUE(outcome.failed) << sql;
    // a name bob's prefix is refused as a database name, as written; nothing else names bob
    if (std::string(sql).find("__VQ_ubob__sales") != std::string::npos) {
      EXPECT_EQ(Head(outcome.message), "Catalog \"__VQ_ubob__sales\" does not exist!");
    } else {
      // Only the head is searched, since the excerpt after it quotes the statement, and one of
      // these statements contains `__VQ_ubob__main`.
      EXPECT_EQ(Head(outcome.message).find("__VQ_ubob"), std::string::npos) << sql << ": " << outcome.message;
    }
  }
  // A search path entry with a foreign prefix gets the same answer as a missing catalog.
  auto other = Try(acme_, "SET search_path = '__VQ_ubob__db'");
  EXPECT_EQ(Head(other.message), "Catalog \"__VQ_ubob__db\" does not exist!");
  // listings leave out the other tenant and the plain main schema of the default database
  EXPECT_EQ(Scalar(acme_, "SELECT count(*) FROM duckdb_schemas() WHERE schema_name ILIKE '%bob%'"), "0");
  // the one main of memory listed to acme is its own
  EXPECT_EQ(Scalar(acme_, "SELECT count(*) FROM duckdb_schemas() WHERE database_name = 'memory' AND schema_name = "
                          "'main' AND NOT internal"),
            "1");
  // The name t is included because bob's sales.t is the only table called so at this point.
  EXPECT_EQ(Scalar(acme_, "SELECT count(*) FROM duckdb_tables() WHERE table_name IN ('bob_t', 'admin_only', 't')"),
            "0");
  EXPECT_EQ(Scalar(acme_, "SELECT count(*) FROM information_schema.tables WHERE table_name IN ('bob_t', 't')"), "0");
  EXPECT_EQ(Scalar(acme_, "SELECT count(*) FROM pg_catalog.pg_namespace WHERE nspname ILIKE '%bob%'"), "0");
  // system schemas and catalogs are looked up unchanged
  EXPECT_NE(Scalar(acme_, "SELECT count(*) FROM information_schema.schemata"), "<none>");
}

TEST_F(TenantSchemas, ReservedNamesAndHints) {
  struct Row {
    const char *sql;
    const char *message;
  };
  // Both names are refused before the tenant's own prefix could make them unique: one begins with
  // the reserved text in lower case, the other holds the complete prefix `__VQ_ub__` after its
  // first letter.
  const Row rows[] = {
      {"CREATE SCHEMA __vq_x", "Schema name \"__vq_x\" uses reserved prefix '__VQ_'"},
      {"CREATE SCHEMA a__VQ_ub__c", "Schema name \"a__VQ_ub__c\" is reserved (matches tenant prefix pattern)"},
  };
  for (auto &row : rows) {
    auto outcome = Try(acme_, row.sql);
    EXPECT_EQ(outcome.type, ExceptionType::BINDER) << row.sql;
    EXPECT_EQ(Head(outcome.message), row.message);
  }
  // Asked on the admin's connection with a leading wildcard, so a schema stored under acme's
  // prefix would be found too.
  EXPECT_EQ(Scalar(admin_, "SELECT count(*) FROM duckdb_schemas() WHERE schema_name ILIKE '%vq_x%' OR "
                           "schema_name ILIKE '%__VQ_ub__c'"),
            "0");

  // hints never name another tenant's schema, even a closer one
  Exec(bob_, "CREATE SCHEMA salesdata");
  Exec(bob_, "CREATE TABLE salesdata.t(i INTEGER)");
  Exec(acme_, "CREATE SCHEMA salesdatum");
  Exec(acme_, "CREATE TABLE salesdatum.t(i INTEGER)");
  for (auto sql : {"SELECT * FROM salesdata.t", "SELECT * FROM salesdat.t", "SELECT * FROM t", "SELECT * FROM bob_t"}) {
    auto hint = Try(acme_, sql);
    ASSERT_TRUE(hint.failed) << sql;
    EXPECT_EQ(hint.type, ExceptionType::CATALOG) << sql;
    EXPECT_EQ(Head(hint.message).find("__VQ_ubob"), std::string::npos) << sql << ": " << hint.message;
  }
}

TEST_F(TenantSchemas, SystemTablesShowWrittenNames) {
  // One object of each kind follows, because each system table lists its own kind and has to
  // translate the schema name itself.
  Exec(acme_, "CREATE SCHEMA sales");
  Exec(acme_, "CREATE TABLE sales.t(i INTEGER PRIMARY KEY)");
  Exec(acme_, "CREATE VIEW v AS SELECT 1 AS i");
  Exec(acme_, "CREATE SEQUENCE seq");
  Exec(acme_, "CREATE MACRO twice(x) AS x * 2");
  Exec(acme_, "CREATE INDEX idx ON sales.t(i)");
  Exec(acme_, "CREATE TYPE mood AS ENUM ('a', 'b')");
  // A database the tenant attaches is stored with its prefix too, here as `__VQ_uacme__mydb`,
  // while the schema s inside it keeps its plain name.
  Exec(acme_, "ATTACH ':memory:' AS mydb");
  Exec(acme_, "CREATE SCHEMA mydb.s");
  Exec(acme_, "CREATE TABLE mydb.s.in_mine(i INTEGER)");
  // These four databases belong to the admin or to another tenant, and none of them may appear in
  // acme's list of databases, not even the shared ones.
  Exec(admin_, "ATTACH ':memory:' AS shared_db_eu");
  Exec(admin_, "ATTACH ':memory:' AS metadata");
  Exec(admin_, "ATTACH ':memory:' AS __VQ_uother__db");
  Exec(admin_, "ATTACH ':memory:' AS __DuckLake_Metadata_lake");
  // Each row holds one query and the two answers expected from it, first on acme's connection and
  // then on the admin's.
  struct Row {
    const char *sql;
    const char *acme;
    const char *admin;
  };
  // Many filters accept both the written name and the stored one, as in `schema_name = 'sales' OR
  // schema_name LIKE '__VQ_uacme%'`, so that the same text finds the object on either connection.
  // Rows that filter on the written name alone show the difference: the admin finds no constraint
  // under plain sales, as the schema is stored with a prefix.
  const Row rows[] = {
      {"SELECT string_agg(database_name || '.' || schema_name, ',' ORDER BY schema_name) FROM duckdb_schemas() "
       "WHERE NOT internal AND database_name = 'memory'",
       "memory.main,memory.sales", "memory.__VQ_uacme__main,memory.__VQ_uacme__sales,memory.__VQ_ubob__main,"
       "memory.__VQ_ubob__sales"},
      {"SELECT database_name || '.' || schema_name FROM duckdb_tables() WHERE table_name = 't' AND "
       "schema_name LIKE '%sales' AND (schema_name = 'sales' OR schema_name LIKE '__VQ_uacme%')",
       "memory.sales", "memory.__VQ_uacme__sales"},
      {"SELECT schema_name FROM duckdb_views() WHERE view_name = 'v'", "main", "__VQ_uacme__main"},
      {"SELECT schema_name FROM duckdb_sequences() WHERE sequence_name = 'seq'", "main", "__VQ_uacme__main"},
      {"SELECT count(*) > 0 FROM duckdb_constraints() WHERE schema_name = 'sales'", "true", "false"},
      {"SELECT string_agg(database_name, ',' ORDER BY database_name) FROM duckdb_databases()",
       "memory,mydb,system,temp",
       "__DuckLake_Metadata_lake,__VQ_uacme__mydb,__VQ_uother__db,memory,metadata,shared_db_eu,system,temp"},
      {"SELECT internal::VARCHAR || coalesce(path, 'NULL') FROM duckdb_databases() "
       "WHERE database_name ILIKE '__ducklake_metadata_lake'",
       "<none>", "trueNULL"},
      {"SELECT string_agg(DISTINCT database_name || '.' || schema_name, ',' ORDER BY database_name || '.' || "
       "schema_name) FROM duckdb_columns() "
       "WHERE table_name IN ('t', 'v') AND (schema_name IN ('sales', 'main') OR schema_name LIKE '__VQ_uacme%')",
       "memory.main,memory.sales", "memory.__VQ_uacme__main,memory.__VQ_uacme__sales"},
      {"SELECT database_name || '.' || schema_name FROM duckdb_functions() WHERE function_name = 'twice'",
       "memory.main", "memory.__VQ_uacme__main"},
      {"SELECT database_name || '.' || schema_name FROM duckdb_indexes() WHERE index_name = 'idx'", "memory.sales",
       "memory.__VQ_uacme__sales"},
      {"SELECT database_name || '.' || schema_name FROM duckdb_types() WHERE type_name = 'mood'", "memory.main",
       "memory.__VQ_uacme__main"},
      {"SELECT table_catalog || '.' || table_schema FROM information_schema.columns WHERE column_name = 'i' AND "
       "table_name = 't' AND (table_schema = 'sales' OR table_schema LIKE '__VQ_uacme%')",
       "memory.sales", "memory.__VQ_uacme__sales"},
      {"SELECT count(*) FROM pg_catalog.pg_namespace WHERE nspname IN ('main', 'sales')", "2", "1"},
      {"SELECT database_name || '.' || schema_name || '.' || table_name FROM duckdb_tables() "
       "WHERE table_name = 'in_mine'",
       "mydb.s.in_mine", "__VQ_uacme__mydb.s.in_mine"},
      // texts that embed names are passed through as stored
      {"SELECT sql FROM duckdb_tables() WHERE table_name = 't' AND (schema_name = 'sales' OR "
       "schema_name LIKE '__VQ_uacme%')",
       "CREATE TABLE __VQ_uacme__sales.t(i INTEGER PRIMARY KEY);",
       "CREATE TABLE __VQ_uacme__sales.t(i INTEGER PRIMARY KEY);"},
      // the engine's own schema system.main is not one of the tenant's schemas
      {"SELECT DISTINCT database_name || '.' || schema_name FROM duckdb_functions() WHERE function_name = 'lower'",
       "<none>", "system.main"},
  };
  // Both connections run identical text, so a difference in the answers comes from the tenant
  // alone.
  for (auto &row : rows) {
    EXPECT_EQ(Scalar(acme_, row.sql), row.acme) << row.sql;
    EXPECT_EQ(Scalar(admin_, row.sql), row.admin) << row.sql;
  }
}

TEST_F(TenantSchemas, ConnectionWithoutTenantKeepsTheEngineSearchPath) {
  EXPECT_EQ(Scalar(admin_, "SELECT current_schemas(true)"), "[main, main, main, pg_catalog]");
  EXPECT_EQ(Scalar(admin_, "SELECT i FROM admin_only"), "1");
  Exec(admin_, "CREATE SCHEMA sales");
  // The admin's schema is stored as plain sales. Bob's is not counted, because the comparison is
  // with the exact stored name.
  EXPECT_EQ(Scalar(admin_, "SELECT count(*) FROM duckdb_schemas() WHERE schema_name = 'sales'"), "1");
  // the tenant's own main comes before the default database's main, which maps to the same schema
  EXPECT_EQ(Scalar(acme_, "SELECT current_schemas(true)"), "[main, main, main, main, pg_catalog]");
  // Without the implicit entries the list is empty, since acme has set no search path in this
  // test.
  EXPECT_EQ(Scalar(acme_, "SELECT current_schemas(false)"), "[]");
  // The current schema is reported as written, main, although it is stored as `__VQ_uacme__main`.
  EXPECT_EQ(Scalar(acme_, "SELECT current_schema()"), "main");
  EXPECT_EQ(Scalar(acme_, "SELECT current_database()"), "memory");
}

}  // namespace
}  // namespace duckdb
