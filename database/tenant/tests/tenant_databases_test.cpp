// Databases of tenant connections on one shared database instance: each tenant attaches under its own
// prefix and reaches its databases by the alias it wrote, never another tenant's; shared databases are
// reachable but not listed; DETACH takes both names; the admin sees the physical names.

#include <gtest/gtest.h>

#include <filesystem>

#include "duckdb.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/tenant/catalog_access_scope.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tenant_test_support.hpp"

namespace duckdb {
namespace {

namespace fs = std::filesystem;
using tenant_test::Exec;
using tenant_test::MakeTenant;
using tenant_test::Scalar;
using tenant_test::Try;

// Keeps the text before the first blank line, or all of it when there is none, so that comparisons
// ignore what the engine appends.
std::string Head(const std::string &message) {
  return message.substr(0, message.find("\n\n"));
}

// Adds no escaping, so the text must contain no single quote.
std::string Quote(const std::string &text) {
  return "'" + text + "'";
}

// One ordered string lets a test compare the whole list at once, so an extra database fails it as
// well as a missing one.
const char *kListAll = "SELECT string_agg(database_name, ',' ORDER BY database_name) FROM duckdb_databases()";

class TenantDatabases : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical resolves links in the temporary path, so base paths and file checks start from the
    // same real location. It needs the directory to exist.
    root_ = fs::canonical(dir_.path()).string();
    fs::create_directories(root_ + "/acme");
    fs::create_directories(root_ + "/bob");
    // The base path is set while the connection has no tenant yet, then the id. Relative file
    // names in ATTACH then land in this folder.
    Exec(acme_, "SET vesperline.base_path = " + Quote(root_ + "/acme"));
    MakeTenant(acme_, "acme");
    Exec(bob_, "SET vesperline.base_path = " + Quote(root_ + "/bob"));
    MakeTenant(bob_, "bob");
  }

  // Declared first and so destroyed last, after the database has closed its files. root_ stays
  // empty until SetUp fills it.
  plat::testing::TempDir dir_;
  std::string root_;
  DuckDB db_{nullptr};
  Connection admin_{db_};
  Connection acme_{db_};
  Connection bob_{db_};
};

TEST_F(TenantDatabases, AttachedUnderThePrefixAndReachedByTheAlias) {
  // 'sales.db' becomes root_/acme/sales.db on disk and __VQ_uacme__sales in the shared instance.
  Exec(acme_, "ATTACH 'sales.db' AS sales");
  Exec(acme_, "CREATE TABLE sales.main.t AS SELECT 1 AS i");
  EXPECT_TRUE(fs::exists(root_ + "/acme/sales.db"));
  EXPECT_EQ(Scalar(acme_, "SELECT i FROM sales.main.t"), "1");
  EXPECT_EQ(Scalar(acme_, "SELECT i FROM sales.t"), "1");
  EXPECT_EQ(Scalar(acme_, "SELECT i FROM __VQ_uacme__sales.main.t"), "1");
  EXPECT_EQ(Scalar(admin_, "SELECT i FROM __VQ_uacme__sales.main.t"), "1");

  // bob has no database sales, and acme's physical name does not exist for it
  auto plain = Try(bob_, "SELECT * FROM sales.main.t");
  EXPECT_TRUE(plain.failed);
  EXPECT_EQ(Head(plain.message).find("__VQ_uacme"), std::string::npos) << plain.message;
  // Pairs a statement with the name its refusal must quote. The second row differs in letter case:
  // the prefix is recognised all the same, and the message keeps the spelling that was typed.
  const std::pair<const char *, const char *> refused[] = {
      {"SELECT * FROM __VQ_uacme__sales.main.t", "__VQ_uacme__sales"},
      {"SELECT * FROM \"__vq_UACME__sales\".t", "__vq_UACME__sales"},
      {"USE __VQ_uacme__sales", "__VQ_uacme__sales"},
      {"SET search_path = '__VQ_uacme__sales.main'", "__VQ_uacme__sales"},
  };
  for (auto &row : refused) {
    auto outcome = Try(bob_, row.first);
    EXPECT_EQ(outcome.type, ExceptionType::BINDER) << row.first;
    EXPECT_EQ(Head(outcome.message), "Catalog \"" + std::string(row.second) + "\" does not exist!") << row.first;
  }
  // bob's own database of the same alias is separate
  Exec(bob_, "ATTACH 'sales.db' AS sales");
  Exec(bob_, "CREATE TABLE sales.t AS SELECT 2 AS i");
  // The values 2 and 1 under one alias prove two separate databases, one in bob's folder and one
  // in acme's.
  EXPECT_EQ(Scalar(bob_, "SELECT i FROM sales.t"), "2");
  EXPECT_EQ(Scalar(acme_, "SELECT i FROM sales.t"), "1");

  // USE selects the own database; the name functions and lists show it without the prefix
  Exec(acme_, "USE sales");
  EXPECT_EQ(Scalar(acme_, "SELECT current_database()"), "sales");
  EXPECT_EQ(Scalar(acme_, "SELECT i FROM t"), "1");
  EXPECT_EQ(Scalar(acme_, "SELECT database_name FROM duckdb_tables() WHERE table_name = 't'"), "sales");
  EXPECT_EQ(Scalar(acme_, "SELECT count(*) FROM pg_catalog.pg_namespace WHERE nspname = 'main'"), "1");
  // the default database cannot be detached by either of its names
  EXPECT_TRUE(Try(acme_, "DETACH sales").failed);
  EXPECT_TRUE(Try(acme_, "DETACH __VQ_uacme__sales").failed);
  // Another default database must be chosen before DETACH, as the two refusals above show.
  Exec(acme_, "USE memory");
  Exec(acme_, "DETACH sales");
  // '%sales' matches both physical names; the one left is __VQ_ubob__sales.
  EXPECT_EQ(Scalar(admin_, "SELECT count(*) FROM duckdb_databases() WHERE database_name ILIKE '%sales'"), "1");
}

TEST_F(TenantDatabases, AttachNamesAndDetachByBothNames) {
  struct Row {
    std::string attach;  // run on acme's connection
    std::string physical;
    std::string detach;  // empty: stays attached
  };
  // An alias missing from ATTACH is taken from the file name, so sales2.db gives sales2. An alias
  // already carrying acme's prefix is not prefixed twice, and the scratch row shows DETACH
  // ignoring letter case.
  const std::vector<Row> rows = {
      {"ATTACH 'data.db' AS sales", "__VQ_uacme__sales", "DETACH sales"},
      {"ATTACH 'sales2.db'", "__VQ_uacme__sales2", "DETACH sales2"},
      {"ATTACH 'sub/../sales3.db'", "__VQ_uacme__sales3", "DETACH __VQ_uacme__sales3"},
      {"ATTACH ':memory:' AS scratch", "__VQ_uacme__scratch", "DETACH __vq_uacme__SCRATCH"},
      {"ATTACH '' AS scratch2", "__VQ_uacme__scratch2", "DETACH scratch2"},
      {"ATTACH ':memory:' AS __VQ_uacme__own", "__VQ_uacme__own", "DETACH own"},
      // another tenant's prefix in an alias is qualified like any other alias
      {"ATTACH ':memory:' AS __VQ_ubob__x", "__VQ_uacme____VQ_ubob__x", "DETACH __VQ_uacme____VQ_ubob__x"},
  };
  for (auto &row : rows) {
    SCOPED_TRACE(row.attach);
    Exec(acme_, row.attach);
    // Checked on the admin's connection, where names appear with their prefix. Detaching in the
    // same pass keeps the rows independent.
    EXPECT_EQ(Scalar(admin_, "SELECT count(*) FROM duckdb_databases() WHERE database_name = " + Quote(row.physical)),
              "1");
    Exec(acme_, row.detach);
    EXPECT_EQ(Scalar(admin_, "SELECT count(*) FROM duckdb_databases() WHERE database_name = " + Quote(row.physical)),
              "0");
  }
  EXPECT_FALSE(fs::exists(root_ + "/data.db"));
  // DETACH leaves the file in place, and 'sub/../sales3.db' was reduced to a path directly inside
  // acme's base.
  EXPECT_TRUE(fs::exists(root_ + "/acme/sales3.db"));

  auto missing = Try(acme_, "DETACH other");
  EXPECT_EQ(missing.type, ExceptionType::BINDER);
  EXPECT_EQ(missing.message, "Failed to detach database with name \"__VQ_uacme__other\": database not found");
  Exec(acme_, "DETACH DATABASE IF EXISTS other");
  // a database the admin attached without a prefix is not the tenant's to detach
  Exec(admin_, "ATTACH ':memory:' AS plain");
  // The lookup is for __VQ_uacme__plain, so the admin's plain is not touched even though it
  // exists.
  EXPECT_EQ(Try(acme_, "DETACH plain").message,
            "Failed to detach database with name \"__VQ_uacme__plain\": database not found");
  Exec(acme_, "ATTACH IF NOT EXISTS ':memory:' AS again");
  // The second ATTACH finds __VQ_uacme__again already there and adds nothing, so the count stays
  // at 1.
  Exec(acme_, "ATTACH IF NOT EXISTS ':memory:' AS again");
  EXPECT_EQ(Scalar(admin_, "SELECT count(*) FROM duckdb_databases() WHERE database_name = '__VQ_uacme__again'"), "1");
}

TEST_F(TenantDatabases, ListsOwnAndPlainDatabasesButNotSharedOrOthers) {
  // Of these five, acme's list shows plain alone. The table in each lets the test tell a reachable
  // database from a listed one.
  for (auto name : {"shared_db_eu", "metadata", "__VQ_ubob__x", "__vq_airport_x", "plain"}) {
    Exec(admin_, "ATTACH ':memory:' AS " + std::string(name));
    Exec(admin_, "CREATE TABLE " + std::string(name) + ".main.t AS SELECT 1 AS i");
  }
  Exec(acme_, "ATTACH ':memory:' AS mine");
  EXPECT_EQ(Scalar(acme_, kListAll), "memory,mine,plain,system,temp");
  EXPECT_EQ(Scalar(acme_, "SELECT count(*) FROM duckdb_schemas() WHERE database_name NOT IN ('memory', 'mine', "
                          "'plain', 'system', 'temp')"),
            "0");
  // Upper case sorts before lower case here, which puts __VQ names ahead of __vq_airport_x, and
  // the underscore puts them all ahead of memory.
  EXPECT_EQ(Scalar(admin_, kListAll),
            "__VQ_uacme__mine,__VQ_ubob__x,__vq_airport_x,memory,metadata,plain,shared_db_eu,system,temp");
  // shared databases are reached by name; schema names there are the tenant's
  Exec(admin_, "CREATE SCHEMA metadata.__VQ_uacme__main");
  // metadata.main.t already holds 1 and this table 7, so reading 7 through metadata.main.t proves
  // that acme's main was turned into __VQ_uacme__main.
  Exec(admin_, "CREATE TABLE metadata.__VQ_uacme__main.t AS SELECT 7 AS i");
  EXPECT_EQ(Scalar(acme_, "SELECT i FROM metadata.main.t"), "7");
  // so are they in a database the admin attached: the admin's own schemas there are not the tenant's
  Exec(admin_, "CREATE SCHEMA plain.__VQ_uacme__main");
  Exec(admin_, "CREATE TABLE plain.__VQ_uacme__main.t AS SELECT 8 AS i");
  EXPECT_EQ(Scalar(acme_, "SELECT i FROM plain.main.t"), "8");
  // USE qualifies the name first: acme has no database __vq_airport_x of its own
  EXPECT_EQ(Head(Try(acme_, "USE __vq_airport_x").message),
            "SET schema: No catalog + schema named \"__vq_airport_x\" found.");
  for (auto sql : {"SELECT * FROM __vq_airport_x.main.t", "SELECT * FROM __VQ_ubob__x.main.t"}) {
    auto outcome = Try(acme_, sql);
    EXPECT_EQ(outcome.type, ExceptionType::BINDER) << sql;
    // Tests the start of the message, which both names share. Both databases exist, yet the answer
    // is worded as for a missing one.
    EXPECT_EQ(Head(outcome.message).rfind("Catalog \"__", 0), 0U) << sql << ": " << outcome.message;
    EXPECT_NE(outcome.message.find("\" does not exist!"), std::string::npos) << outcome.message;
  }
}

TEST_F(TenantDatabases, AirportDatabaseOnlyAsTheUserScopeCatalog) {
  Exec(admin_, "ATTACH ':memory:' AS __vq_airport_a");
  Exec(admin_, "CREATE SCHEMA __vq_airport_a.t1_main");
  Exec(admin_, "CREATE TABLE __vq_airport_a.t1_main.t AS SELECT 3 AS i");
  Exec(admin_, "ATTACH ':memory:' AS __vq_airport_b");
  Connection con(db_);
  // The scope is placed in the client config before the tenant id. With this catalog as the scope,
  // t1_main is written out in full and does not get the tenant's prefix.
  ClientConfig::GetConfig(*con.context).catalog_access_scope = CatalogAccessScope::User("__vq_airport_a", "t1_");
  MakeTenant(con, "acme");
  EXPECT_EQ(Scalar(con, "SELECT i FROM __vq_airport_a.t1_main.t"), "3");
  // memory is missing from the list: the scope narrows it to its own catalog, system and temp.
  EXPECT_EQ(Scalar(con, kListAll), "__vq_airport_a,system,temp");
  EXPECT_EQ(Head(Try(con, "SELECT * FROM __vq_airport_b.main.t").message),
            "Catalog \"__vq_airport_b\" does not exist!");
}

TEST_F(TenantDatabases, TenantRulesRunBeforeTheScopeRefusal) {
  Connection no_base(db_);
  ClientConfig::GetConfig(*no_base.context).catalog_access_scope = CatalogAccessScope::User("memory", "x_");
  MakeTenant(no_base, "nobase");
  // Both rules would refuse this ATTACH; the base path message shows that the tenant check answers
  // first.
  EXPECT_EQ(Try(no_base, "ATTACH 'x.db' AS x").message,
            "File-based database access requires vesperline.base_path to be configured. Use in-memory databases "
            "(ATTACH '' AS name) or configure a base path.");

  Connection based(db_);
  ClientConfig::GetConfig(*based.context).catalog_access_scope = CatalogAccessScope::User("memory", "x_");
  Exec(based, "SET vesperline.base_path = " + Quote(root_ + "/acme"));
  MakeTenant(based, "acme");
  // With a base path the tenant check passes, and the scope refuses next.
  EXPECT_EQ(Try(based, "ATTACH 'x.db' AS x").message, "ATTACH is not allowed for scoped physical catalog \"memory\"");
  EXPECT_EQ(Try(based, "DETACH __VQ_ubob__y").message, "DETACH is not allowed for scoped physical catalog \"memory\"");
  // The refusal comes before the file is created.
  EXPECT_FALSE(fs::exists(root_ + "/acme/x.db"));
}

TEST(TenantTypedAttachPaths, PrefixGoesInFrontOfTheRemainder) {
  DuckDB db(nullptr);
  Connection acme(db);
  MakeTenant(acme, "acme");
  Connection plain(db);
  struct Case {
    const char *path;
    const char *acme;
  };
  // For ducklake, postgres, mysql and sqlite the prefix goes after the colon; DuckLake and MySQL
  // show that letter case is ignored and kept. Unchanged are a remainder that already starts with
  // a tenant prefix, acme's or another's, one with a further colon, the types parquet and duckdb,
  // and paths with an empty type, an empty remainder or no colon.
  const Case cases[] = {
      {"ducklake:lake1", "ducklake:__VQ_uacme__lake1"},
      {"DuckLake:lake1", "DuckLake:__VQ_uacme__lake1"},
      {"postgres:dbname", "postgres:__VQ_uacme__dbname"},
      {"MySQL:db", "MySQL:__VQ_uacme__db"},
      {"sqlite:file.db", "sqlite:__VQ_uacme__file.db"},
      {"ducklake:__VQ_uacme__lake1", "ducklake:__VQ_uacme__lake1"},
      {"ducklake:__VQ_ubob__lake1", "ducklake:__VQ_ubob__lake1"},
      {"ducklake:pg:x", "ducklake:pg:x"},
      {"parquet:x", "parquet:x"},
      {"duckdb:x.db", "duckdb:x.db"},
      {":lake1", ":lake1"},
      {"ducklake:", "ducklake:"},
      {"lake1", "lake1"},
  };
  for (auto &c : cases) {
    EXPECT_EQ(TenantTypedAttachPath(*acme.context, c.path), c.acme) << c.path;
    // Without a tenant, the path comes back as given.
    EXPECT_EQ(TenantTypedAttachPath(*plain.context, c.path), c.path) << c.path;
  }
}

TEST_F(TenantDatabases, ConnectionWithoutTenantSeesPhysicalNames) {
  Exec(acme_, "ATTACH ':memory:' AS mine");
  Exec(admin_, "ATTACH ':memory:' AS shared_db_x");
  Exec(admin_, "CREATE TABLE __VQ_uacme__mine.main.t AS SELECT 5 AS i");
  EXPECT_EQ(Scalar(admin_, "SELECT i FROM __VQ_uacme__mine.t"), "5");
  // The alias mine exists in acme's view of the names; the admin has to write __VQ_uacme__mine.
  EXPECT_TRUE(Try(admin_, "SELECT i FROM mine.t").failed);
  Exec(admin_, "ATTACH ':memory:' AS admins");
  EXPECT_EQ(Scalar(admin_, "SELECT count(*) FROM duckdb_databases() WHERE database_name IN ('admins', "
                           "'shared_db_x', '__VQ_uacme__mine')"),
            "3");
  Exec(admin_, "DETACH admins");
}

}  // namespace
}  // namespace duckdb
