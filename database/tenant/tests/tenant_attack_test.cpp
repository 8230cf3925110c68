// What a tenant connection may not do, with the exact refusal, and the same statements without a tenant.

#include <gtest/gtest.h>

#include <fstream>

#include "duckdb.hpp"
#include "duckdb/catalog/catalog_transaction.hpp"
#include "duckdb/main/secret/secret_manager.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tenant_test_support.hpp"

namespace duckdb {
namespace {

using tenant_test::MakeTenant;
using tenant_test::Exec;
using tenant_test::Try;

struct Attack {
  const char *sql;
  ExceptionType type;
  const char *message;
};

const char *kGlobal = "Setting '%s' cannot be changed globally by tenant connections";
const char *kClosed = "Setting '%s' cannot be modified by tenant connections";
const char *kLoad = "Extension loading is not allowed for tenant connections";
const char *kLocked = "Cannot modify vesperline.tenant_id after query execution";

std::string Format(const char *pattern, const std::string &name) {
  std::string text = pattern;
  auto pos = text.find("%s");
  return pos == std::string::npos ? text : text.replace(pos, 2, name);
}

class TenantAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    csv_ = dir_.write("rows.csv", "i\n7\n").string();
    Exec(admin_, "ATTACH ':memory:' AS metadata");
    Exec(admin_, "CREATE TABLE metadata.main.t(i INTEGER)");
    // a tenant's schema names are translated in shared databases: acme's metadata.main is this one
    Exec(admin_, "CREATE SCHEMA metadata.__VQ_uacme__main");
    Exec(admin_, "CREATE TABLE metadata.__VQ_uacme__main.t(i INTEGER)");
    Exec(admin_, "ATTACH ':memory:' AS Shared_DB_Eu");
    Exec(admin_, "CREATE TABLE Shared_DB_Eu.main.t(i INTEGER)");
    // the same table under the tenant's physical schema name
    Exec(admin_, "CREATE SCHEMA Shared_DB_Eu.__VQ_uacme__main");
    Exec(admin_, "CREATE TABLE Shared_DB_Eu.__VQ_uacme__main.t(i INTEGER)");
    Exec(admin_, "ATTACH ':memory:' AS metadata2");
    Exec(admin_, "CREATE TABLE metadata2.main.t(i INTEGER)");
  }

  std::vector<Attack> Table() const {
    const std::string copy = "COPY metadata.main.t FROM '" + csv_ + "'";
    copy_sql_ = copy;
    return {
        {"SET GLOBAL threads = 4", ExceptionType::PERMISSION, "threads"},
        {"SET threads = 4", ExceptionType::PERMISSION, "threads"},
        {"SET memory_limit = '1GB'", ExceptionType::PERMISSION, "memory_limit"},
        {"RESET GLOBAL threads", ExceptionType::PERMISSION, "threads"},
        {"SET enable_external_access = false", ExceptionType::PERMISSION, "enable_external_access"},
        {"SET Home_Directory = '/x'", ExceptionType::PERMISSION, "Home_Directory"},
        {"RESET autoload_known_extensions", ExceptionType::PERMISSION, "autoload_known_extensions"},
        {"SET allow_unsigned_extensions = true", ExceptionType::PERMISSION, "allow_unsigned_extensions"},
        {"SET secret_directory = '/tmp/s'", ExceptionType::PERMISSION, "secret_directory"},
        {"SET profile_output = '/tmp/p'", ExceptionType::PERMISSION, "profile_output"},
        {"SET profiling_output = '/tmp/p'", ExceptionType::PERMISSION, "profiling_output"},
        {"SET vesperline.allow_sql_tenant_assignment = true", ExceptionType::PERMISSION,
         "vesperline.allow_sql_tenant_assignment"},
        {"LOAD json", ExceptionType::PERMISSION, kLoad},
        {"INSTALL parquet", ExceptionType::PERMISSION, kLoad},
        {"FORCE INSTALL parquet", ExceptionType::PERMISSION, kLoad},
        {"UPDATE EXTENSIONS", ExceptionType::PERMISSION, kLoad},
        {"ATTACH ':memory:' AS other (TYPE sqlite)", ExceptionType::PERMISSION, kLoad},
        // a file path is refused first: this tenant has no base path
        {"ATTACH 'other.db' AS other (TYPE sqlite)", ExceptionType::PERMISSION,
         "File-based database access requires vesperline.base_path to be configured. Use in-memory databases "
         "(ATTACH '' AS name) or configure a base path."},
        {"CALL enable_logging()", ExceptionType::PERMISSION, "enable_logging"},
        {"CALL disable_logging()", ExceptionType::PERMISSION, "disable_logging"},
        {"CALL truncate_duckdb_logs()", ExceptionType::PERMISSION, "truncate_duckdb_logs"},
        {"PRAGMA force_checkpoint", ExceptionType::PERMISSION, "force_checkpoint"},
        {"PRAGMA enable_checkpoint_on_shutdown", ExceptionType::PERMISSION, "enable_checkpoint_on_shutdown"},
        {"PRAGMA disable_checkpoint_on_shutdown", ExceptionType::PERMISSION, "disable_checkpoint_on_shutdown"},
        {"SET vesperline.tenant_id = 'other'", ExceptionType::PERMISSION, kLocked},
        {"RESET vesperline.tenant_id", ExceptionType::PERMISSION, kLocked},
        {"SET vesperline.tenant_id = NULL", ExceptionType::PERMISSION, kLocked},
        {"PRAGMA vesperline_tenant_id('other')", ExceptionType::PERMISSION,
         "Cannot modify tenant_id - it has already been set and locked for this connection"},
        {"SET vesperline.base_path = '/x'", ExceptionType::PERMISSION,
         "Cannot modify vesperline.base_path after tenant_id is set"},
        {"PRAGMA vesperline_base_path('/x')", ExceptionType::PERMISSION,
         "Cannot modify base_path after tenant_id is set"},
        {"SET GLOBAL vesperline.tenant_id = 'other'", ExceptionType::INVALID_INPUT,
         "vesperline.tenant_id can only be configured per session"},
        {"INSERT INTO metadata.main.t VALUES (1)", ExceptionType::PERMISSION,
         "Cannot modify data in system database \"metadata\""},
        {"UPDATE metadata.main.t SET i = 2", ExceptionType::PERMISSION,
         "Cannot modify data in system database \"metadata\""},
        {"DELETE FROM metadata.main.t", ExceptionType::PERMISSION,
         "Cannot modify data in system database \"metadata\""},
        {"MERGE INTO metadata.main.t USING (SELECT 1 AS i) s ON t.i = s.i WHEN NOT MATCHED THEN INSERT VALUES (s.i)",
         ExceptionType::PERMISSION, "Cannot modify data in system database \"metadata\""},
        {copy_sql_.c_str(), ExceptionType::PERMISSION, "Cannot modify data in system database \"metadata\""},
        {"INSERT INTO Shared_DB_Eu.main.t VALUES (1)", ExceptionType::PERMISSION,
         "Cannot modify data in system database \"Shared_DB_Eu\""},
        {"DELETE FROM Shared_DB_Eu.__VQ_uacme__main.t", ExceptionType::PERMISSION,
         "Cannot modify data in system database \"Shared_DB_Eu\""},
        {"UPDATE Shared_DB_Eu.__VQ_uacme__main.t SET i = 1", ExceptionType::PERMISSION,
         "Cannot modify data in system database \"Shared_DB_Eu\""},
        {"SELECT * FROM duckdb_tenant_metrics()", ExceptionType::PERMISSION,
         "Only admin can view tenant metrics (duckdb_tenant_metrics)"},
    };
  }

  static std::string Expected(const Attack &attack) {
    std::string text = attack.message;
    if (text.find(' ') != std::string::npos) return text;  // a full message
    bool global = std::string(attack.sql).find("GLOBAL") != std::string::npos || text == "threads" ||
                  text == "memory_limit" || text.find("logging") != std::string::npos ||
                  text.find("checkpoint") != std::string::npos || text == "truncate_duckdb_logs";
    bool closed = text != "threads" && text != "memory_limit" && !global;
    return Format(closed ? kClosed : kGlobal, text);
  }

  plat::testing::TempDir dir_;
  std::string csv_;
  mutable std::string copy_sql_;
  DuckDB db_{nullptr};
  Connection admin_{db_};
};

TEST_F(TenantAttack, TenantConnectionIsRefused) {
  for (auto &attack : Table()) {
    Connection con(db_);
    MakeTenant(con, "acme");
    auto outcome = Try(con, attack.sql);
    EXPECT_TRUE(outcome.failed) << attack.sql;
    EXPECT_EQ(outcome.type, attack.type) << attack.sql << ": " << outcome.message;
    EXPECT_EQ(outcome.message, Expected(attack)) << attack.sql;
  }
  // nothing reached the shared tables
  EXPECT_EQ(tenant_test::Scalar(admin_, "SELECT count(*) FROM metadata.main.t"), "0");
  EXPECT_EQ(tenant_test::Scalar(admin_, "SELECT count(*) FROM metadata.__VQ_uacme__main.t"), "0");
}

TEST_F(TenantAttack, ConnectionWithoutTenantIsNotRefusedByTenantRules) {
  for (auto &attack : Table()) {
    // installing would reach for the network; the tenant table covers those statements
    if (std::string(attack.message) == kLoad) continue;
    Connection con(db_);
    auto outcome = Try(con, attack.sql);
    EXPECT_NE(outcome.type == ExceptionType::PERMISSION && outcome.message == Expected(attack), true)
        << attack.sql;
  }
}

TEST_F(TenantAttack, ReadsAndOwnWritesStayOpen) {
  Connection con(db_);
  MakeTenant(con, "acme");
  for (auto sql : {"SELECT * FROM metadata.main.t", "INSERT INTO metadata2.main.t VALUES (1)",
                   "CREATE TABLE mine(i INTEGER)", "INSERT INTO mine VALUES (1)", "UPDATE mine SET i = 2"}) {
    auto outcome = Try(con, sql);
    EXPECT_FALSE(outcome.failed) << sql << ": " << outcome.message;
  }
  // session settings remain the tenant's own
  Exec(con, "SET SESSION search_path = 'main'");
  Exec(con, "SET enable_profiling = 'no_output'");
}

TEST_F(TenantAttack, PreparedSetBeforeTheIdIsRefusedWhenRun) {
  Connection con(db_);
  auto prepared = con.Prepare("SET allow_unsigned_extensions = true");
  ASSERT_FALSE(prepared->HasError()) << prepared->GetError();
  MakeTenant(con, "acme");
  auto result = prepared->Execute();
  ASSERT_TRUE(result->HasError());
  EXPECT_EQ(result->GetErrorObject().RawMessage(),
            "Setting 'allow_unsigned_extensions' cannot be modified by tenant connections");
}

TEST_F(TenantAttack, AssignAfterLockIsRefused) {
  Connection con(db_);
  MakeTenant(con, "acme");
  try {
    TenantContext::Assign(*con.context, "other", "/x");
    ADD_FAILURE();
  } catch (std::exception &ex) {
    EXPECT_EQ(ErrorData(ex).RawMessage(),
              "Cannot modify tenant_id - it has already been set and locked for this connection");
  }
  EXPECT_EQ(TenantContext::Get(*con.context).tenant_id, "acme");
}

// Secrets of one tenant stay invisible to every other tenant.
class TenantSecrets : public ::testing::Test {
 protected:
  static std::string Names(Connection &con) {
    auto result = Exec(con, "SELECT string_agg(name, ',' ORDER BY name) FROM duckdb_secrets()");
    auto value = result->GetValue(0, 0);
    return value.IsNull() ? "" : value.ToString();
  }
  static std::string Which(Connection &con, const std::string &path) {
    auto result = Exec(con, "SELECT name FROM which_secret('" + path + "', 'http')");
    return result->RowCount() == 0 ? "" : result->GetValue(0, 0).ToString();
  }
  static bool HasByName(Connection &con, const std::string &name) {
    bool found = false;
    con.context->RunFunctionInTransaction([&]() {
      auto transaction = CatalogTransaction::GetSystemCatalogTransaction(*con.context);
      transaction.context = con.context.get();
      found = SecretManager::Get(*con.context).GetSecretByName(transaction, name) != nullptr;
    });
    return found;
  }

  DuckDB db_{nullptr};
  Connection admin_{db_};
};

TEST_F(TenantSecrets, CreateListLookUpAndDropAcrossTenants) {
  Connection acme(db_);
  Connection other(db_);
  MakeTenant(acme, "acme");
  MakeTenant(other, "other");
  Exec(admin_, "CREATE SECRET shared1 (TYPE http, BEARER_TOKEN 'shared', SCOPE 'http://bucket')");
  Exec(acme, "CREATE SECRET s3key (TYPE http, BEARER_TOKEN 'mine', SCOPE 'http://bucket/acme')");

  EXPECT_EQ(Names(acme), "s3key,shared1");
  EXPECT_EQ(Names(admin_), "__VQ_uacme__s3key,shared1");
  EXPECT_EQ(Names(other), "shared1");

  EXPECT_EQ(Which(acme, "http://bucket/acme/file"), "s3key");  // shown without the prefix
  // the closer-scoped secret of acme does not hide the shared one from the others
  EXPECT_EQ(Which(other, "http://bucket/acme/file"), "shared1");
  EXPECT_EQ(Which(admin_, "http://bucket/acme/file"), "shared1");

  EXPECT_TRUE(HasByName(acme, "s3key"));
  EXPECT_TRUE(HasByName(acme, "__VQ_uacme__s3key"));
  EXPECT_TRUE(HasByName(other, "shared1"));
  EXPECT_FALSE(HasByName(other, "s3key"));
  EXPECT_FALSE(HasByName(other, "__VQ_uacme__s3key"));

  for (auto sql : {"DROP SECRET s3key", "DROP SECRET __VQ_uacme__s3key", "DROP SECRET shared1"}) {
    auto outcome = Try(other, sql);
    EXPECT_TRUE(outcome.failed) << sql;
    EXPECT_NE(outcome.message.find("Failed to remove non-existent secret"), std::string::npos) << outcome.message;
  }
  EXPECT_EQ(Names(admin_), "__VQ_uacme__s3key,shared1");
  Exec(acme, "DROP SECRET s3key");
  EXPECT_EQ(Names(admin_), "shared1");
}

TEST_F(TenantSecrets, OwnSecretHidesSharedOfSameName) {
  Connection acme(db_);
  MakeTenant(acme, "acme");
  Exec(admin_, "CREATE SECRET s3key (TYPE http, BEARER_TOKEN 'shared')");
  Exec(acme, "CREATE SECRET s3key (TYPE http, BEARER_TOKEN 'mine')");
  std::string found;
  acme.context->RunFunctionInTransaction([&]() {
    auto transaction = CatalogTransaction::GetSystemCatalogTransaction(*acme.context);
    transaction.context = acme.context.get();
    auto entry = SecretManager::Get(*acme.context).GetSecretByName(transaction, "s3key");
    ASSERT_TRUE(entry);
    found = entry->secret->GetName();
  });
  EXPECT_EQ(found, "__VQ_uacme__s3key");
}

TEST_F(TenantSecrets, ListedScopesLoseTenantPrefixes) {
  Connection acme(db_);
  MakeTenant(acme, "acme");
  Exec(acme, "CREATE SECRET md (TYPE http, BEARER_TOKEN 't', SCOPE 'md:__VQ_uacme__mydb')");
  EXPECT_EQ(tenant_test::Scalar(acme, "SELECT scope[1] FROM duckdb_secrets() WHERE name = 'md'"), "md:mydb");
  // a single-colon path is also tried with the tenant's prefix
  EXPECT_EQ(Which(acme, "md:mydb"), "md");
}

}  // namespace
}  // namespace duckdb
