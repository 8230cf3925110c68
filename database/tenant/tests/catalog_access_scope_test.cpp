// Catalog access scopes: factories, tests and enforcement on real connections.

#include <gtest/gtest.h>

#include "database/tenant/tenant_names.hpp"
#include "duckdb.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/tenant/catalog_access_scope.hpp"
#include "tenant_test_support.hpp"

namespace duckdb {
namespace {

using tenant_test::Exec;
using tenant_test::Try;

// Tests catalog access scopes first as plain values, through their factories and allow checks, and
// then as enforced on real connections. FactoryError runs one factory, expects an INVALID_INPUT
// error and returns its raw message; an empty string means nothing was thrown and so matches no
// expected message. For the connection tests, the fixture fills the catalogs lake and ref through
// an unscoped admin connection. Each test then opens its own connection to that database and,
// where a scope is wanted, must set it before the statements under test.
std::string FactoryError(const std::function<void()> &make) {
  try {
    make();
  } catch (std::exception &ex) {
    ErrorData error(ex);
    EXPECT_EQ(error.Type(), ExceptionType::INVALID_INPUT);
    return error.RawMessage();
  }
  return "";
}

TEST(CatalogAccessScope, FactoriesRefuseIncompleteScopes) {
  const std::string user = "A user catalog access scope requires a catalog and schema prefix";
  const std::string distinct = "A read-source catalog scope requires distinct read catalogs and nonempty schemas";
  // The messages also pin the order of the checks. With an empty catalog and an empty list of
  // sources, the error is about the missing read placement and not the catalog. "LAKE" with a read
  // source "lake" is refused because catalogs are compared without regard to case, so the two are
  // not distinct.
  struct Case {
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {[] { CatalogAccessScope::User("", "t1_"); }, user},
      {[] { CatalogAccessScope::User("lake", ""); }, user},
      {[] { CatalogAccessScope::UserWithReadSources("", "t1_", {}); },
       "A read-source catalog scope requires at least one read placement"},
      {[] { CatalogAccessScope::UserWithReadSource("", "t1_", "ref", "public"); }, user},
      {[] { CatalogAccessScope::UserWithReadSource("LAKE", "x", "lake", "x"); }, distinct},
      {[] { CatalogAccessScope::UserWithReadSource("lake", "x", "ref", ""); }, distinct},
      {[] { CatalogAccessScope::UserWithReadSource("lake", "x", "", "public"); }, distinct},
      {[] { CatalogAccessScope::Internal(""); }, "An internal catalog access scope requires a catalog"},
  };
  for (auto &c : cases) EXPECT_EQ(FactoryError(c.make), c.message);
}

TEST(CatalogAccessScope, AllowsCatalogsAndSchemas) {
  // The second argument means different things: User takes a prefix, so "t1_" admits t1_sales,
  // while the read-source factories take one whole schema, so "t1_main" does not admit t1_main2.
  auto user = CatalogAccessScope::User("lake", "t1_");
  auto read = CatalogAccessScope::UserWithReadSource("lake", "t1_main", "ref", "public");
  auto many = CatalogAccessScope::UserWithReadSources("lake", "t1_main", {{"ref", "a"}, {"REF", "b"}, {"ref", "a"}});
  auto internal = CatalogAccessScope::Internal("lake");
  // A default-constructed scope restricts nothing, which is how a connection without a scope
  // behaves.
  CatalogAccessScope none;
  struct Case {
    const CatalogAccessScope *scope;
    std::string catalog, schema;
    bool allowed;
  } cases[] = {
      {&user, "lake", "t1_sales", true},     {&user, "LAKE", "T1_Sales", true},   {&user, "lake", "t2_sales", false},
      {&user, "lake", "main", false},        {&user, "other", "t1_sales", false}, {&read, "lake", "t1_main", true},
      {&read, "lake", "t1_main2", false},    {&read, "ref", "public", true},      {&read, "REF", "PUBLIC", true},
      {&read, "ref", "other", false},        {&many, "ref", "a", true},           {&many, "ref", "b", true},
      {&internal, "lake", "anything", true}, {&internal, "other", "x", false},    {&none, "any", "thing", true},
  };
  for (auto &c : cases) {
    EXPECT_EQ(c.scope->AllowsSchema(c.catalog, c.schema), c.allowed) << c.catalog << "." << c.schema;
  }
  EXPECT_EQ(many.read_sources.size(), 1u);
  // Three placements went in: ref.a, REF.b and ref.a again. The catalog names fold into one key
  // and the repeated schema is dropped, leaving one catalog with the two schemas a and b.
  EXPECT_EQ(many.read_sources.begin()->second.size(), 2u);
  EXPECT_TRUE(read.IsReadOnlyCatalog("ref"));
  EXPECT_FALSE(read.IsReadOnlyCatalog("lake"));
  EXPECT_TRUE(read.AllowsCatalog("ref"));
  EXPECT_TRUE(internal.AllowsCatalog("LAKE"));
  EXPECT_FALSE(internal.AllowsCatalog("other"));
  EXPECT_FALSE(user.AllowsCatalog("ref"));
  EXPECT_TRUE(none.AllowsCatalog("x"));
}

class ScopedConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    Exec(admin_, "ATTACH ':memory:' AS lake");
    Exec(admin_, "CREATE SCHEMA lake.t1_sales");
    Exec(admin_, "CREATE SCHEMA lake.t2_sales");
    Exec(admin_, "CREATE SCHEMA lake.t1_main");
    // Both sales schemas hold a table x, so a refused read of t2_sales.x can come only from the
    // scope and not from a missing table.
    Exec(admin_, "CREATE TABLE lake.t1_sales.x(i INTEGER)");
    Exec(admin_, "CREATE TABLE lake.t2_sales.x(i INTEGER)");
    Exec(admin_, "CREATE TABLE lake.t2_sales.only_two(i INTEGER)");
    Exec(admin_, "ATTACH ':memory:' AS ref");
    Exec(admin_, "CREATE SCHEMA ref.public");
    Exec(admin_, "CREATE SCHEMA ref.other");
    Exec(admin_, "CREATE TABLE ref.public.x(i INTEGER)");
    Exec(admin_, "CREATE TABLE ref.other.y(i INTEGER)");
  }
  // Writes the scope straight into the client configuration, without any SQL, so no statement has
  // run under it yet when the test begins.
  void Scope(Connection &con, CatalogAccessScope scope) {
    ClientConfig::GetConfig(*con.context).catalog_access_scope = std::move(scope);
  }

  // A null path opens an in-memory database, and googletest builds a new fixture for each test, so
  // nothing carries over between tests. db_ must stay declared before admin_, which is constructed
  // from it and has to be destroyed first.
  DuckDB db_{nullptr};
  Connection admin_{db_};
};

TEST_F(ScopedConnection, UserScopeConfinesSchemas) {
  Connection con(db_);
  Scope(con, CatalogAccessScope::User("lake", "t1_"));
  Exec(con, "SELECT * FROM lake.t1_sales.x");
  auto outside = Try(con, "SELECT * FROM lake.t2_sales.x");
  EXPECT_EQ(outside.type, ExceptionType::BINDER);
  EXPECT_EQ(outside.message, "Schema \"t2_sales\" is outside the scoped schema prefix \"t1_\"");
  // The schema does not exist yet, so this shows that the name is tested before creation and not
  // only when an existing schema is looked up.
  auto create = Try(con, "CREATE SCHEMA lake.x");
  EXPECT_EQ(create.message, "Schema \"x\" is outside the scoped schema prefix \"t1_\"");
  auto drop = Try(con, "DROP SCHEMA lake.t2_sales CASCADE");
  EXPECT_EQ(drop.message, "Schema \"t2_sales\" is outside the scoped schema prefix \"t1_\"");
  Exec(con, "CREATE SCHEMA lake.t1_x");
  // These built-in schema names pass although they lack the prefix, even in "other", a catalog
  // outside the scope.
  EXPECT_TRUE(ScopeAllowsSchema(*con.context, "lake", "information_schema"));
  EXPECT_TRUE(ScopeAllowsSchema(*con.context, "lake", "pg_catalog"));
  EXPECT_TRUE(ScopeAllowsSchema(*con.context, "other", "temp"));
  EXPECT_TRUE(ScopeAllowsSchema(*con.context, "lake", "system"));

  // a search path may not name a schema outside the scope
  auto path = Try(con, "SET search_path = 'lake.t1_sales,lake.t2_sales'");
  // One entry outside the scope fails the whole path, even though the first entry is allowed.
  EXPECT_EQ(path.message, "Schema \"t2_sales\" is outside the scoped schema prefix \"t1_\"");
  Exec(con, "SET search_path = 'lake.t1_sales'");
  // The unqualified x now resolves to lake.t1_sales.x through the search path set just above.
  Exec(con, "SELECT * FROM x");

  // listing shows only the schemas of the scope
  auto listed = Exec(con, "SELECT count(*) FROM duckdb_schemas() WHERE database_name = 'lake' AND schema_name LIKE 't2%'");
  // Without the filter the count would be 1, because the fixture created lake.t2_sales.
  EXPECT_EQ(listed->GetValue(0, 0).ToString(), "0");
}

TEST_F(ScopedConnection, DatabaseStatementsAreRefusedOnEveryScopeKind) {
  for (auto scope : {CatalogAccessScope::User("lake", "t1_"), CatalogAccessScope::Internal("lake")}) {
    Connection con(db_);
    Scope(con, scope);
    for (auto word : {"ATTACH", "DETACH"}) {
      // `word` is a const char pointer, so it is wrapped in a string to compare the text and not
      // the address.
      auto sql = std::string(word) == "ATTACH" ? "ATTACH ':memory:' AS x" : "DETACH lake";
      auto outcome = Try(con, sql);
      EXPECT_EQ(outcome.type, ExceptionType::BINDER) << sql;
      // The message names the catalog of the scope and not the one in the statement: attaching x
      // is still reported against "lake".
      EXPECT_EQ(outcome.message, std::string(word) + " is not allowed for scoped physical catalog \"lake\"");
    }
  }
  Connection internal(db_);
  Scope(internal, CatalogAccessScope::Internal("lake"));
  // An internal scope has no schema prefix. It refuses ATTACH and DETACH like a user scope, yet
  // reads any schema of its own catalog.
  Exec(internal, "SELECT * FROM lake.t2_sales.x");
}

TEST_F(ScopedConnection, ReadSourcesAreReadOnly) {
  Connection con(db_);
  Scope(con, CatalogAccessScope::UserWithReadSource("lake", "t1_main", "ref", "public"));
  Exec(con, "SELECT * FROM ref.public.x");
  Exec(con, "SELECT * FROM REF.PUBLIC.x");
  auto write = Try(con, "INSERT INTO ref.public.x VALUES (1)");
  // TRANSACTION rather than BINDER: the name passes the scope check, as the SELECT above showed,
  // and it is the write that is refused.
  EXPECT_EQ(write.type, ExceptionType::TRANSACTION);
  EXPECT_EQ(write.message, "Cannot write to read-only source catalog \"ref\"");
  auto other = Try(con, "SELECT * FROM ref.other.y");
  // The catalog ref is readable, so the refusal concerns the schema. The text quotes the scope's
  // own "t1_main" and not the read source's "public".
  EXPECT_EQ(other.message, "Schema \"other\" is outside the scoped schema prefix \"t1_main\"");
  // The scope's own schema stays writable beside a read-only source.
  Exec(con, "CREATE TABLE lake.t1_main.z(i INTEGER)");
  Exec(con, "INSERT INTO lake.t1_main.z VALUES (1)");
}

TEST_F(ScopedConnection, TenantWithScopeGetsNoMainSchemaAtQueryStart) {
  Connection con(db_);
  Scope(con, CatalogAccessScope::User("lake", "t1_"));
  // the id is put in place directly so that no setter creates the schema; query start must not either
  ClientData::Get(*con.context).tenant_context.tenant_id = "acme";
  // Any statement will do: it only has to run the query-start hooks with the tenant id in place.
  Exec(con, "SELECT 1");
  // Counted through the admin connection, because the scoped one might hide the schema from its
  // own listing and make the test pass for the wrong reason.
  EXPECT_EQ(tenant_test::Scalar(admin_, "SELECT count(*) FROM duckdb_schemas() WHERE schema_name = '__VQ_uacme__main'"),
            "0");
  // TenantOnQueryStarted sets this flag for a connection with a tenant and creates nothing, so a
  // true flag and a count of 0 belong together.
  EXPECT_TRUE(ClientData::Get(*con.context).tenant_main_schema_ready);
}

TEST_F(ScopedConnection, MissingEntriesAreNotFoundOutsideTheScopeCatalog) {
  // the default database (memory) lies outside the scope; DuckDB's own main-qualified built-ins and the
  // missing-entry hints must not run into the scope check of its main schema
  Connection con(db_);
  Scope(con, CatalogAccessScope::User("lake", "t1_"));
  // The error type is what matters here: CATALOG means the entry was looked up and not found,
  // whereas a scope refusal would be a BINDER error.
  auto not_found = [&](const std::string &sql, const std::string &missing) {
    auto outcome = Try(con, sql);
    EXPECT_TRUE(outcome.failed) << sql;
    EXPECT_EQ(outcome.type, ExceptionType::CATALOG) << sql << ": " << outcome.message;
    EXPECT_NE(outcome.message.find(missing), std::string::npos) << sql << ": " << outcome.message;
  };
  // The USE at the end of the first round moves the default schema, so the second round repeats
  // the same checks from inside the scope.
  for (int moved = 0; moved < 2; moved++) {
    SCOPED_TRACE(moved ? "after USE lake.t1_sales" : "default database memory");
    not_found("SELECT * FROM missing", "missing does not exist");
    not_found("PRAGMA table_info('missing')", "missing does not exist");
    not_found("SELECT * FROM pragma_table_info('missing')", "missing does not exist");
    not_found("SELECT * FROM lake.t1_sales.missing", "missing does not exist");
    EXPECT_EQ(tenant_test::Scalar(con, "SELECT [x * 2 FOR x IN [1, 2]]"), "[2, 4]");
    // With '$' as the escape character, the pattern a$_b wants a literal underscore, which 'a_b'
    // has.
    EXPECT_EQ(tenant_test::Scalar(con, "SELECT 'a_b' LIKE 'a$_b' ESCAPE '$'"), "true");
    // Guards against passing the checks above merely because the scope is not applied: it still
    // refuses t2_sales in both rounds.
    EXPECT_EQ(Try(con, "SELECT * FROM lake.t2_sales.x").message,
              "Schema \"t2_sales\" is outside the scoped schema prefix \"t1_\"");
    Exec(con, "USE lake.t1_sales");
  }
  // Works only because the loop left lake.t1_sales as the default schema.
  Exec(con, "SELECT * FROM x");
  // a schema named without its catalog is tested in the scope's catalog
  EXPECT_EQ(Try(con, "SELECT * FROM t2_sales.x").message,
            "Schema \"t2_sales\" is outside the scoped schema prefix \"t1_\"");
}

TEST_F(ScopedConnection, DatabasesOutsideTheScopeAreRefusedAndNotListed) {
  Exec(admin_, "ATTACH ':memory:' AS other");
  Exec(admin_, "CREATE TABLE other.main.t(i INTEGER)");
  Connection con(db_);
  Scope(con, CatalogAccessScope::UserWithReadSource("lake", "t1_main", "ref", "public"));
  auto outside = Try(con, "SELECT * FROM other.main.t");
  EXPECT_EQ(outside.type, ExceptionType::BINDER);
  // Here the catalog itself is refused, so the message speaks of the catalog, unlike the schema
  // errors in the tests above.
  EXPECT_EQ(outside.message, "Catalog \"other\" is outside the scoped physical catalog \"lake\"");
  // "other" and the default database "memory" exist but are missing from the list, while system
  // and temp remain. ORDER BY inside string_agg keeps the text the same from run to run.
  EXPECT_EQ(tenant_test::Scalar(con, "SELECT string_agg(database_name, ',' ORDER BY database_name) FROM "
                                     "duckdb_databases()"),
            "lake,ref,system,temp");
  Exec(con, "SELECT * FROM ref.public.x");
}

// The control case. It never calls Scope, and reading t2_sales, writing to ref and attaching a
// database all succeed, so the refusals in the other tests come from the scope and not from the
// fixture.
TEST_F(ScopedConnection, UnscopedConnectionIsPlainDuckdb) {
  Connection con(db_);
  Exec(con, "SELECT * FROM lake.t2_sales.x");
  Exec(con, "INSERT INTO ref.public.x VALUES (1)");
  Exec(con, "ATTACH ':memory:' AS extra");
  Exec(con, "DETACH extra");
}

}  // namespace
}  // namespace duckdb
