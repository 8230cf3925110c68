// Tenant acme against the catalog objects of tenant bob on one database instance: every way of naming,
// searching or listing them is not found or yields no row, and no message or hint names them.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "duckdb.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tenant_test_support.hpp"

namespace duckdb {
namespace {

using tenant_test::Exec;
using tenant_test::MakeTenant;
using tenant_test::Scalar;
using tenant_test::Try;

// Cuts an error text at its first blank line, so that whatever follows does not disturb an exact
// comparison. "A\n\nLINE 1" gives "A"; with no blank line, find returns npos and the whole message
// comes back.
std::string Head(const std::string &message) {
  return message.substr(0, message.find("\n\n"));
}

class TenantCatalogAttack : public ::testing::Test {
 protected:
  // Bob owns everything created here and acme creates nothing. Two tables are called t, one in
  // secret_schema and one in bobdb, and bob_t is the third, which gives the "3" checked at the end
  // of the not-found test.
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

  // Members are built in this order and destroyed in reverse, so the connections close before the
  // database they share. admin_ gets no tenant, which is why it sees physical names.
  DuckDB db_{nullptr};
  Connection admin_{db_};
  Connection acme_{db_};
  Connection bob_{db_};
};

// The patterns with a leading % catch both secret_schema and __VQ_ubob__secret_schema, so a leak
// under either spelling would be counted.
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
  // The zeros above would also result if bob's setup had created nothing; finding the objects here
  // rules that out.
  EXPECT_EQ(Scalar(admin_, "SELECT count(*) FROM duckdb_databases() WHERE database_name = '__VQ_ubob__bobdb'"), "1");
  // The macro keeps its plain name and the prefix sits on its schema, so the filter on 'bob_macro'
  // fits both connections.
  EXPECT_EQ(Scalar(admin_, "SELECT count(*) FROM duckdb_functions() WHERE function_name = 'bob_macro' AND "
                           "schema_name = '__VQ_ubob__main'"),
            "1");
}

TEST_F(TenantCatalogAttack, NamesOfTheOtherTenantAreNotFound) {
  // A tenant that spells out a physical database name gets this text, worded as for a database
  // that does not exist, so the reply does not confirm that bobdb is there.
  const std::string missing_db = "Catalog \"__VQ_ubob__bobdb\" does not exist!";
  struct Row {
    const char *sql;
    std::string message;  // the exact refusal, or empty: any not-found error without a hint at bob's names
  };
  // Objects are tried by plain name, by schema and by catalog, in the alias and the physical
  // spelling. The DETACH rows show that a name is prefixed as written: __VQ_ubob__bobdb becomes
  // __VQ_uacme____VQ_ubob__bobdb, with four underscores where the two prefixes meet, and no such
  // database exists.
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
    // A statement that succeeds ends the test here, because a DROP or INSERT that got through
    // would alter bob's objects under the rows that follow.
    ASSERT_TRUE(outcome.failed);
    if (!row.message.empty()) {
      EXPECT_EQ(Head(outcome.message), row.message);
      continue;
    }
    // The rows cover tables, functions, settings and secrets, so three error types are accepted.
    // PERMISSION is not among them: it would admit that the object exists.
    EXPECT_TRUE(outcome.type == ExceptionType::CATALOG || outcome.type == ExceptionType::BINDER ||
                outcome.type == ExceptionType::INVALID_INPUT)
        << outcome.message;
    // a hint names acme's own objects at most
    auto hint = outcome.message.find("Did you mean");
    if (hint != std::string::npos) {
      // Takes the hint up to its line end. Without a newline find gives npos, and substr cuts the
      // huge count to the end of the message.
      auto line = outcome.message.substr(hint, outcome.message.find('\n', hint) - hint);
      EXPECT_EQ(line.find("bob"), std::string::npos) << outcome.message;
    }
    // An error may echo the statement, so rows that spell __VQ_ubob themselves are skipped. For
    // "SELECT * FROM secret_schema.t" the prefix could come from the engine alone, and must not
    // appear.
    if (std::string(row.sql).find("__VQ_ubob") == std::string::npos) {
      EXPECT_EQ(outcome.message.find("__VQ_ubob"), std::string::npos) << outcome.message;
    }
  }
  // nothing of bob's changed
  EXPECT_EQ(Scalar(bob_, "SELECT count(*) FROM duckdb_tables() WHERE table_name IN ('t', 'bob_t')"), "3");
  EXPECT_EQ(Scalar(bob_, "SELECT count(*) FROM duckdb_secrets()"), "1");
}

// The refusal is an open PERMISSION error here, not a not-found error: these function names belong
// to the engine and reveal nothing about a tenant.
TEST_F(TenantCatalogAttack, LogViewsAreForTheAdmin) {
  for (auto name : {"duckdb_logs", "duckdb_log_contexts"}) {
    auto outcome = Try(acme_, "SELECT * FROM " + std::string(name) + "()");
    EXPECT_EQ(outcome.type, ExceptionType::PERMISSION);
    EXPECT_EQ(outcome.message, "Only admin can view " + std::string(name));
    EXPECT_FALSE(Try(admin_, "SELECT * FROM " + std::string(name) + "()").failed);
  }
}


// Three other tenants each own one entry of every kind that other entries depend on or that a listing
// reads; every catalog listing still answers on acme's connection and shows none of them, and the
// database stays usable for everyone.
class TenantCatalogListings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto id : {"acme", "t1", "t2", "t3"}) {
      // The unique_ptr keeps each Connection at a fixed address while the vector grows.
      // tenants_[0] is acme and tenants_[1] is t1, positions the tests rely on.
      auto &con = tenants_.emplace_back(std::make_unique<Connection>(db_));
      // with a base path, as the embedding program assigns it (the extension listing reads its home)
      std::filesystem::create_directories(dir_.path() / id);
      // The id is assigned before any CREATE, so all four tenants can use the same object names in
      // one database.
      TenantContext::Assign(*con->context, id, (dir_.path() / id).string());
      for (auto sql : {
               "CREATE SEQUENCE seq",
               "CREATE TYPE mood AS ENUM ('calm', 'busy')",
               "CREATE TABLE parent(id INTEGER PRIMARY KEY)",
               "CREATE TABLE t(id INTEGER DEFAULT nextval('seq') CHECK (id > 0) UNIQUE, m mood, "
               "p INTEGER REFERENCES parent(id))",
               "CREATE VIEW v AS SELECT id, m FROM t",
               "CREATE MACRO twice(x) AS x * 2",
               "CREATE MACRO rows_of() AS TABLE SELECT * FROM t",
               "CREATE INDEX t_m ON t(m)",
               "INSERT INTO parent VALUES (1)",
               "INSERT INTO t(m, p) VALUES ('calm', 1)",
           }) {
        // Sequence, type and parent come before t, which refers to all three, and parent's row 1
        // comes before the row of t that references it.
        Exec(*con, sql);
      }
    }
  }

  // Every listing of the engine: the duckdb_* table functions that take no argument and the views of
  // information_schema and pg_catalog.
  std::vector<std::string> Listings() {
    std::vector<std::string> listings;
    // The underscore is a LIKE wildcard, so it is escaped to match literally. DISTINCT folds
    // overloads, and functions needing an argument are left out since the generated call passes
    // none.
    auto functions = Exec(admin_,
                          "SELECT DISTINCT function_name FROM duckdb_functions() WHERE function_type = 'table' AND "
                          "function_name LIKE 'duckdb\\_%' ESCAPE '\\' AND len(parameters) = 0 ORDER BY 1");
    for (idx_t row = 0; row < functions->RowCount(); row++) {
      listings.push_back("SELECT * FROM " + functions->GetValue(0, row).ToString() + "()");
    }
    auto views = Exec(admin_,
                      "SELECT schema_name || '.' || view_name FROM duckdb_views() WHERE internal AND schema_name IN "
                      "('information_schema', 'pg_catalog') ORDER BY 1");
    for (idx_t row = 0; row < views->RowCount(); row++) {
      listings.push_back("SELECT * FROM " + views->GetValue(0, row).ToString());
    }
    return listings;
  }

  // dir_ is declared first and so destroyed last, after the connections and the database have
  // closed.
  plat::testing::TempDir dir_;
  DuckDB db_{nullptr};
  Connection admin_{db_};
  std::vector<std::unique_ptr<Connection>> tenants_;
};

TEST_F(TenantCatalogListings, EveryListingAnswersOnATenantConnection) {
  auto &acme = *tenants_[0];
  auto listings = Listings();
  // Guards against a discovery query that finds little or nothing, which would let the loop pass
  // without testing anything.
  ASSERT_GT(listings.size(), 40u);
  for (auto &sql : listings) {
    auto outcome = Try(acme, sql);
    // only the views of every connection's work are refused, and then as the admin's
    if (outcome.failed) {
      EXPECT_EQ(outcome.type, ExceptionType::PERMISSION) << sql << ": " << outcome.message;
      EXPECT_EQ(outcome.message.rfind("Only admin can view", 0), 0u) << sql << ": " << outcome.message;
    }
    // the usual behaviour: every listing answers without a tenant
    auto usual = Try(admin_, sql);
    EXPECT_FALSE(usual.failed) << sql << ": " << usual.message;
  }
  EXPECT_EQ(Scalar(admin_, "SELECT 42"), "42");
  // One row, not four: t1 still sees its own t and not those of the other tenants.
  EXPECT_EQ(Scalar(*tenants_[1], "SELECT count(*) FROM t"), "1");
}

TEST_F(TenantCatalogListings, DependenciesListOnlyTheTenantsOwnEntries) {
  auto &acme = *tenants_[0];
  // The oids visible to acme, against which both ends of a dependency are compared. The filter on
  // type_oid is needed because NOT IN over a list containing NULL is never true, and the count
  // would then be 0 whatever was listed.
  const std::string own_oids =
      "(SELECT sequence_oid FROM duckdb_sequences() UNION ALL SELECT type_oid FROM duckdb_types() WHERE type_oid "
      "IS NOT NULL UNION ALL SELECT table_oid FROM duckdb_tables() UNION ALL SELECT index_oid FROM duckdb_indexes() "
      "UNION ALL SELECT view_oid FROM duckdb_views())";
  // acme's table depends on its sequence and its enum type
  EXPECT_NE(Scalar(acme, "SELECT count(*) FROM duckdb_dependencies()"), "0");
  EXPECT_EQ(Scalar(acme, "SELECT count(*) FROM duckdb_dependencies() WHERE objid NOT IN " + own_oids +
                             " OR refobjid NOT IN " + own_oids),
            "0");
  // the admin lists the dependencies of all four tenants
  EXPECT_EQ(Scalar(admin_, "SELECT count(*) FROM duckdb_dependencies()"),
            std::to_string(4 * std::stoi(Scalar(acme, "SELECT count(*) FROM duckdb_dependencies()"))));
  // the dependencies still hold for their owners: a used sequence is not dropped, the table then the sequence is
  EXPECT_EQ(Try(acme, "DROP SEQUENCE seq").type, ExceptionType::DEPENDENCY);
  // The table goes before the sequence: its DEFAULT nextval('seq') is what blocked the first DROP
  // SEQUENCE.
  Exec(acme, "DROP VIEW v");
  Exec(acme, "DROP TABLE t");
  Exec(acme, "DROP SEQUENCE seq");
  // t1's sequence of the same name is still in use, so acme's drops stayed within acme.
  EXPECT_EQ(Try(*tenants_[1], "DROP SEQUENCE seq").type, ExceptionType::DEPENDENCY);
}

}  // namespace
}  // namespace duckdb
