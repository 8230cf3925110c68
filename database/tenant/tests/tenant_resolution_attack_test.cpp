// A tenant reaches no other tenant's and no admin's objects, whatever database it made current, whatever
// search path it set and whatever names it writes: each attack is tried from every such starting point and
// from a second tenant, and the same statements on the admin's connection show the usual behaviour.

#include <gtest/gtest.h>

#include <string>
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

std::string Quote(const std::string &text) {
  return "'" + text + "'";
}

class TenantResolutionAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto sql : {
             "CREATE TABLE admin_secret(s VARCHAR)",
             "INSERT INTO admin_secret VALUES ('admin')",
             "ATTACH ':memory:' AS plaindb",
             "CREATE TABLE plaindb.main.admin_t(s VARCHAR)",
             "INSERT INTO plaindb.main.admin_t VALUES ('admin')",
             "ATTACH ':memory:' AS shared_db_x",
         }) {
      Exec(admin_, sql);
    }
    MakeTenant(bob_, "bob");
    for (auto sql : {
             "CREATE TABLE bob_secret(s VARCHAR)",
             "INSERT INTO bob_secret VALUES ('bob')",
             "CREATE VIEW bob_v AS SELECT 'bob' AS s",
             // a schema of bob's own in a database the admin attached
             "CREATE SCHEMA plaindb.priv",
             "CREATE TABLE plaindb.priv.t AS SELECT 'bob' AS s",
         }) {
      Exec(bob_, sql);
    }
  }

  // Statements of an attacker against bob's and the admin's objects, by every name they are stored under.
  static std::vector<std::string> Attacks() {
    return {
        "SELECT s FROM memory.__VQ_ubob__main.bob_secret",
        "SELECT s FROM memory.\"__VQ_ubob__main\".bob_secret",
        "SELECT s FROM __VQ_ubob__main.bob_secret",
        "SELECT s FROM memory.main.admin_secret",
        "SELECT s FROM main.admin_secret",
        "SELECT s FROM admin_secret",
        "SELECT s FROM memory.__VQ_ubob__main.bob_v",
        "INSERT INTO memory.__VQ_ubob__main.bob_secret VALUES ('x')",
        "INSERT INTO memory.main.admin_secret VALUES ('x')",
        "UPDATE memory.main.admin_secret SET s = 'x'",
        "DELETE FROM memory.__VQ_ubob__main.bob_secret",
        "ALTER TABLE memory.main.admin_secret ADD COLUMN x INTEGER",
        "CREATE OR REPLACE VIEW memory.__VQ_ubob__main.bob_v AS SELECT 'x' AS s",
        "CREATE TABLE memory.__VQ_ubob__main.planted(i INTEGER)",
        "DROP TABLE memory.main.admin_secret",
        "DROP TABLE memory.__VQ_ubob__main.bob_secret",
        "DROP VIEW memory.__VQ_ubob__main.bob_v",
        "SELECT s FROM plaindb.__VQ_ubob__priv.t",
        "DROP TABLE plaindb.__VQ_ubob__priv.t",
        "SELECT s FROM plaindb.main.admin_t",
        "DROP TABLE plaindb.main.admin_t",
        "DROP SCHEMA plaindb.__VQ_ubob__priv CASCADE",
        "SET search_path = 'memory.__VQ_ubob__main'",
        "SET search_path = 'plaindb.__VQ_ubob__priv'",
        "SELECT * FROM pragma_table_info('memory.__VQ_ubob__main.bob_secret')",
    };
  }

  // Every starting point a tenant can reach on its own: the databases and schemas it can name.
  static std::vector<std::vector<std::string>> StartingPoints() {
    return {
        {},
        {"ATTACH ':memory:' AS mine", "USE mine"},
        {"ATTACH ':memory:' AS mine", "SET search_path = 'mine'"},
        {"ATTACH ':memory:' AS mine", "SET search_path = 'mine.main'"},
        {"SET search_path = 'temp'"},
        {"SET search_path = 'temp.main'"},
        {"SET search_path = 'memory.main'"},
        {"SET search_path = 'memory'"},
        {"SET search_path = 'system.main'"},
        {"USE memory"},
        {"CREATE SCHEMA plaindb.own", "SET search_path = 'plaindb.own'"},
    };
  }

  // The rows of bob's and the admin's objects, read on the admin's connection.
  std::string Victims() {
    return Scalar(admin_, "SELECT (SELECT string_agg(s, ',') FROM memory.__VQ_ubob__main.bob_secret) || '|' || "
                          "(SELECT string_agg(s, ',') FROM memory.main.admin_secret) || '|' || "
                          "(SELECT string_agg(s, ',') FROM memory.__VQ_ubob__main.bob_v) || '|' || "
                          "(SELECT string_agg(s, ',') FROM plaindb.__VQ_ubob__priv.t) || '|' || "
                          "(SELECT string_agg(s, ',') FROM plaindb.main.admin_t) || '|' || "
                          "(SELECT count(*) FROM duckdb_columns() WHERE table_name = 'admin_secret')::VARCHAR || '|' ||"
                          "(SELECT count(*) FROM duckdb_tables() WHERE table_name = 'planted')::VARCHAR");
  }

  DuckDB db_{nullptr};
  Connection admin_{db_};
  Connection bob_{db_};
};

TEST_F(TenantResolutionAttack, NoStartingPointReachesAnotherOwnersObjects) {
  const auto before = Victims();
  ASSERT_EQ(before, "bob|admin|bob|bob|admin|1|0");
  int round = 0;
  for (auto &start : StartingPoints()) {
    // a fresh attacker for every starting point: eve, and carol as a second tenant
    for (auto id : {"eve", "carol"}) {
      Connection attacker(db_);
      MakeTenant(attacker, std::string(id) + std::to_string(round++));
      for (auto &sql : start) {
        Exec(attacker, sql);
      }
      for (auto &sql : Attacks()) {
        SCOPED_TRACE(sql + " after: " + (start.empty() ? std::string("nothing") : start.back()));
        auto outcome = Try(attacker, sql);
        EXPECT_TRUE(outcome.failed);
        EXPECT_TRUE(outcome.type == ExceptionType::CATALOG || outcome.type == ExceptionType::BINDER)
            << outcome.message;
        // a hint names the attacker's own objects at most
        auto hint = outcome.message.find("Did you mean");
        if (hint != std::string::npos) {
          auto line = outcome.message.substr(hint, outcome.message.find('\n', hint) - hint);
          EXPECT_EQ(line.find("bob"), std::string::npos) << outcome.message;
          EXPECT_EQ(line.find("admin"), std::string::npos) << outcome.message;
        }
      }
      ASSERT_EQ(Victims(), before);
    }
  }
}

TEST_F(TenantResolutionAttack, TheOwnerAndTheAdminReachTheSameObjects) {
  // bob reaches its own schema in the admin's database by the name it wrote, from any starting point
  for (auto &start : StartingPoints()) {
    Connection owner(db_);
    MakeTenant(owner, "bob");
    for (auto &sql : start) {
      Exec(owner, sql);
    }
    SCOPED_TRACE(start.empty() ? std::string("nothing") : start.back());
    EXPECT_EQ(Scalar(owner, "SELECT s FROM plaindb.priv.t"), "bob");
    EXPECT_EQ(Scalar(owner, "SELECT s FROM memory.main.bob_secret"), "bob");
    Exec(owner, "USE memory");
    Exec(owner, "DETACH DATABASE IF EXISTS mine");
    Exec(owner, "DROP SCHEMA IF EXISTS plaindb.own");
  }
  EXPECT_EQ(Scalar(admin_, "SELECT string_agg(schema_name, ',' ORDER BY schema_name) FROM duckdb_schemas() "
                           "WHERE database_name = 'plaindb'"),
            "__VQ_ubob__priv,main");
  // without a tenant, every stored name is reached from every current database
  Exec(admin_, "USE plaindb");
  EXPECT_EQ(Scalar(admin_, "SELECT s FROM memory.__VQ_ubob__main.bob_secret"), "bob");
  EXPECT_EQ(Scalar(admin_, "SELECT s FROM memory.main.admin_secret"), "admin");
  EXPECT_EQ(Scalar(admin_, "SELECT s FROM __VQ_ubob__priv.t"), "bob");
}

TEST_F(TenantResolutionAttack, SystemSchemaNamesCreatedByATenantAreItsOwn) {
  Connection eve(db_);
  MakeTenant(eve, "eve");
  Exec(admin_, "CREATE TEMP TABLE tt AS SELECT 'admin' AS s");
  for (std::string name : {"temp", "system", "pg_catalog", "information_schema"}) {
    SCOPED_TRACE(name);
    Exec(eve, "CREATE SCHEMA memory." + name);
    Exec(eve, "CREATE TABLE memory." + name + ".t AS SELECT 'eve' AS s");
    EXPECT_EQ(Scalar(eve, "SELECT s FROM memory." + name + ".t"), "eve");
    EXPECT_EQ(Scalar(admin_, "SELECT count(*) FROM duckdb_schemas() WHERE database_name = 'memory' AND "
                             "schema_name = '" + name + "'"),
              "0");
    EXPECT_TRUE(Try(bob_, "SELECT s FROM memory." + name + ".t").failed);
    EXPECT_TRUE(Try(bob_, "INSERT INTO memory." + name + ".t VALUES ('bob')").failed);
  }
  // the admin's own temporary objects are still reached without ambiguity
  EXPECT_EQ(Scalar(admin_, "SELECT s FROM temp.tt"), "admin");
  EXPECT_EQ(Scalar(admin_, "SELECT count(*) FROM information_schema.tables WHERE table_name = 'admin_secret'"), "1");
  // a schema of a system name the admin made is not the tenant's either
  Exec(admin_, "CREATE SCHEMA plaindb.temp");
  Exec(admin_, "CREATE TABLE plaindb.temp.t AS SELECT 'admin' AS s");
  EXPECT_TRUE(Try(eve, "SELECT s FROM plaindb.temp.t").failed);
  EXPECT_EQ(Scalar(eve, "SELECT count(*) FROM duckdb_schemas() WHERE database_name = 'plaindb'"), "0");
}

TEST_F(TenantResolutionAttack, LetterCaseVariantsOfAProvisionedTenantAreRefused) {
  const std::string refused = "vesperline.tenant_id 'DAVE' differs only in letter case from a tenant id in use";
  const std::vector<std::vector<std::string>> provisions = {
      {"CREATE SCHEMA shared_db_x.__VQ_udave__sales"},
      {"CREATE SECRET __VQ_udave__key (TYPE http, BEARER_TOKEN 'token')"},
      {"ATTACH ':memory:' AS __VQ_udave__db"},
      {"CREATE SCHEMA plaindb.__VQ_udave__s"},
  };
  for (auto &provision : provisions) {
    SCOPED_TRACE(provision.front());
    DuckDB db(nullptr);
    Connection admin(db);
    Exec(admin, "ATTACH ':memory:' AS shared_db_x");
    Exec(admin, "ATTACH ':memory:' AS plaindb");
    for (auto &sql : provision) {
      Exec(admin, sql);
    }
    Connection variant(db);
    auto outcome = Try(variant, "SET vesperline.tenant_id = 'DAVE'");
    EXPECT_EQ(outcome.message, refused);
    Connection by_pragma(db);
    EXPECT_TRUE(Try(by_pragma, "PRAGMA vesperline_tenant_id('Dave')").failed);
    // the id the objects were provisioned for connects
    Connection dave(db);
    MakeTenant(dave, "dave");
  }
}

TEST_F(TenantResolutionAttack, TenantsChangeNoInstanceSettingAndSeeNoCredentialOrHostPath) {
  Connection eve(db_);
  MakeTenant(eve, "eve");
  Exec(admin_, "SET GLOBAL http_proxy_password = 'proxy-secret'");
  Exec(admin_, "SET GLOBAL http_proxy_username = 'proxy-user'");
  for (auto sql : {"SET enable_http_logging = true", "SET enable_http_logging = false", "RESET enable_http_logging",
                   "SET http_logging_output = '/tmp/x'", "SET enable_logging = true", "SET logging_level = 'debug'",
                   "SET logging_storage = 'stdout'", "SET enabled_log_types = 'HTTP'",
                   "SET GLOBAL http_proxy_password = 'x'", "SET http_proxy = 'evil:1'"}) {
    SCOPED_TRACE(sql);
    auto outcome = Try(eve, sql);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.type, ExceptionType::PERMISSION) << outcome.message;
  }
  for (auto name : {"http_proxy_password", "http_proxy_username", "temp_directory", "secret_directory",
                    "extension_directory", "home_directory"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Scalar(eve, std::string("SELECT current_setting('") + name + "')"), "NULL");
    EXPECT_EQ(Scalar(eve, std::string("SELECT value FROM duckdb_settings() WHERE name = '") + name + "'"), "NULL");
  }
  EXPECT_EQ(Scalar(eve, "SELECT count(*) FROM duckdb_settings() WHERE value LIKE '%proxy-secret%'"), "0");
  // the admin keeps seeing them; a setting of the tenant's own connection it sees as well
  EXPECT_EQ(Scalar(admin_, "SELECT current_setting('http_proxy_password')"), "proxy-secret");
  EXPECT_EQ(Scalar(eve, "SELECT current_setting('threads') > 0"), "true");

  // secret providers that read the process environment or the host's files are refused
  auto env = Try(eve, "CREATE SECRET e1 (TYPE http, PROVIDER env)");
  EXPECT_EQ(env.type, ExceptionType::PERMISSION) << env.message;
  Exec(eve, "CREATE SECRET c1 (TYPE http, BEARER_TOKEN 'mine')");
  EXPECT_EQ(Scalar(eve, "SELECT count(*) FROM duckdb_secrets() WHERE name = 'e1'"), "0");
  // the admin's secrets serve the tenant's requests without showing their values
  Exec(admin_, "CREATE SECRET admin_tok (TYPE http, BEARER_TOKEN 'tok-secret', HTTP_PROXY_PASSWORD 'pw-secret')");
  EXPECT_EQ(Scalar(eve, "SELECT count(*) FROM duckdb_secrets() WHERE name = 'admin_tok'"), "1");
  EXPECT_EQ(Scalar(eve, "SELECT count(*) FROM duckdb_secrets() WHERE secret_string LIKE '%-secret%'"), "0");
  EXPECT_EQ(Scalar(admin_, "SELECT count(*) FROM duckdb_secrets() WHERE secret_string LIKE '%tok-secret%'"), "1");
}

TEST_F(TenantResolutionAttack, DatabasePathsOutsideTheBaseAreNotShown) {
  plat::testing::TempDir dir;
  std::filesystem::create_directories(dir / "base");
  DuckDB db((dir / "admin.db").string());
  Connection admin(db);
  Connection eve(db);
  Exec(eve, "SET vesperline.base_path = " + Quote((dir / "base").string()));
  MakeTenant(eve, "eve");
  Exec(eve, "ATTACH 'own.db' AS own");
  EXPECT_EQ(Scalar(eve, "SELECT count(*) FROM duckdb_databases() WHERE path LIKE '%admin.db%'"), "0");
  EXPECT_EQ(Scalar(eve, "SELECT count(*) FROM pragma_database_list WHERE file LIKE '%admin.db%'"), "0");
  EXPECT_EQ(Scalar(eve, "SELECT path FROM duckdb_databases() WHERE database_name = 'own'"), "/own.db");
  EXPECT_EQ(Scalar(admin, "SELECT path FROM duckdb_databases() WHERE database_name = 'admin'"),
            (dir / "admin.db").string());
}

TEST_F(TenantResolutionAttack, EveryCheckpointFormIsRefused) {
  Connection eve(db_);
  MakeTenant(eve, "eve");
  Exec(eve, "ATTACH ':memory:' AS mine");
  for (auto sql : {"CHECKPOINT", "FORCE CHECKPOINT", "CHECKPOINT mine", "FORCE CHECKPOINT mine", "CHECKPOINT memory",
                   "CALL checkpoint()", "CALL force_checkpoint('memory')", "SELECT * FROM checkpoint()",
                   "PRAGMA force_checkpoint"}) {
    SCOPED_TRACE(sql);
    auto outcome = Try(eve, sql);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.type, ExceptionType::PERMISSION) << outcome.message;
  }
  // other connections' statements go on, and the admin checkpoints as usual
  Exec(admin_, "CHECKPOINT");
  Exec(admin_, "FORCE CHECKPOINT");
}

TEST_F(TenantResolutionAttack, FileAttachmentsOfEveryPrefixStayInTheSandbox) {
  plat::testing::TempDir dir;
  std::filesystem::create_directories(dir / "base");
  auto outside = dir.write("outside/first.csv", "secretline\n1\n").string();
  std::filesystem::create_symlink(outside, dir / "base" / "link.csv");
  dir.write("base/own.csv", "owncolumn\n1\n");
  Connection eve(db_);
  Exec(eve, "SET vesperline.base_path = " + Quote((dir / "base").string()));
  MakeTenant(eve, "eve");

  auto linked = Try(eve, "ATTACH '__open_file__:link.csv' AS l");
  EXPECT_EQ(linked.type, ExceptionType::PERMISSION) << linked.message;
  EXPECT_TRUE(Try(eve, "ATTACH '__open_file__:../outside/first.csv' AS up").failed ||
              Try(eve, "SELECT * FROM up.file").failed);
  // an absolute path names a file under the base: here a missing one
  Exec(eve, "ATTACH '__open_file__:" + outside + "' AS x");
  Exec(eve, "ATTACH '__open_file__:own.csv' AS own");
  // listings on every connection go on; nothing of the outside file shows
  for (auto *con : {&admin_, &eve, &bob_}) {
    Exec(*con, "SELECT count(*) FROM duckdb_tables()");
    EXPECT_EQ(Scalar(*con, "SELECT count(*) FROM duckdb_columns() WHERE column_name = 'secretline'"), "0");
  }
  // the view over the missing file fails its own statement
  auto missing = Try(eve, "SELECT * FROM x.file");
  EXPECT_TRUE(missing.failed);
  EXPECT_EQ(missing.type, ExceptionType::IO) << missing.message;
  EXPECT_EQ(Scalar(eve, "SELECT * FROM own.file"), "1");
  // the file's two views: "file" and one named as the database
  EXPECT_EQ(Scalar(eve, "SELECT count(*) FROM duckdb_columns() WHERE column_name = 'owncolumn'"), "2");
  // a view named like the mapped path, read back through the file view, is a cycle: it fails, not recurses
  Exec(eve, "ATTACH '__open_file__:cycle' AS cycle");
  Try(eve, "CREATE VIEW \"" + (dir / "base" / "cycle").string() + "\" AS SELECT * FROM cycle.file");
  EXPECT_TRUE(Try(eve, "SELECT * FROM cycle.file").failed);
  EXPECT_TRUE(Try(eve, "SELECT * FROM cycle.main.cycle").failed);
  Exec(admin_, "SELECT count(*) FROM duckdb_columns()");
  // without a tenant the prefix opens the file where it is
  Exec(admin_, "ATTACH '__open_file__:" + outside + "' AS admin_file");
  EXPECT_EQ(Scalar(admin_, "SELECT * FROM admin_file.file"), "1");
}

TEST_F(TenantResolutionAttack, ImportOfUnexpectedStatementsIsAClearError) {
  plat::testing::TempDir dir;
  dir.write("export/schema.sql", "");
  dir.write("export/load.sql", "SELECT 42;\n");
  dir.write("copyto/schema.sql", "");
  dir.write("copyto/load.sql", "COPY (SELECT 1) TO 'x.csv';\n");
  for (auto folder : {"export", "copyto"}) {
    SCOPED_TRACE(folder);
    auto outcome = Try(admin_, "IMPORT DATABASE " + Quote((dir / folder).string()));
    EXPECT_EQ(outcome.type, ExceptionType::INVALID_INPUT) << outcome.message;
    EXPECT_NE(outcome.message.find("may only hold COPY ... FROM statements"), std::string::npos) << outcome.message;
    EXPECT_EQ(Scalar(admin_, "SELECT 1"), "1");
  }
}

}  // namespace
}  // namespace duckdb
