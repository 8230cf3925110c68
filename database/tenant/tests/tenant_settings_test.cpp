// Giving a connection its tenant id: options, pragmas, the lock and the embedding application's route.

#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"
#include "tenant_test_support.hpp"

namespace duckdb {
namespace {

using tenant_test::Exec;
using tenant_test::Scalar;
using tenant_test::Try;

// Gives the count as text, so callers compare with "1". The name goes into the SQL unescaped and
// has to be free of single quotes.
std::string SchemaCount(Connection &con, const std::string &schema) {
  return Scalar(con, "SELECT count(*) FROM duckdb_schemas() WHERE schema_name = '" + schema + "'");
}

TEST(TenantSettings, SetCreatesMainSchemaAndLocksFromNextStatement) {
  DuckDB db(nullptr);
  Connection admin(db);
  Connection con(db);
  // any number of statements may run before the id is given
  Exec(con, "SELECT 1");
  // Until the id is locked the base path may be replaced, so the second value is the one expected
  // below.
  Exec(con, "SET vesperline.base_path = '/first'");
  Exec(con, "SET vesperline.base_path = '/data/acme'");
  Exec(con, "SET vesperline.tenant_id = 'acme'");
  auto &tenant = TenantContext::Get(*con.context);
  EXPECT_EQ(tenant.tenant_id, "acme");
  EXPECT_EQ(tenant.base_path, "/data/acme");
  // The SET that gives the id does not lock it. `tenant` is a reference into the connection's
  // context, so the check after the next statement on `con` sees the change without fetching it
  // again.
  EXPECT_FALSE(tenant.locked);
  EXPECT_TRUE(ClientData::Get(*con.context).tenant_main_schema_ready);
  // Asked through `admin`, which sees the schema under its stored name and runs no statement on
  // `con` that would lock it. On `con` itself the same schema goes by "main".
  EXPECT_EQ(SchemaCount(admin, "__VQ_uacme__main"), "1");
  EXPECT_EQ(Scalar(con, "SELECT current_schema()"), "main");
  EXPECT_TRUE(tenant.locked);
  EXPECT_EQ(Scalar(con, "PRAGMA get_vesperline_tenant_id"), "acme");
  // Scalar turns an SQL NULL into the text "NULL", so this expects a null value for a connection
  // without a tenant.
  EXPECT_EQ(Scalar(admin, "PRAGMA get_vesperline_tenant_id"), "NULL");
}

TEST(TenantSettings, RefusedChangesLeaveStateAlone) {
  DuckDB db(nullptr);
  Connection con(db);
  auto global = Try(con, "SET GLOBAL vesperline.tenant_id = 'acme'");
  EXPECT_EQ(global.type, ExceptionType::INVALID_INPUT);
  EXPECT_EQ(global.message, "vesperline.tenant_id can only be configured per session");
  auto global_path = Try(con, "SET GLOBAL vesperline.base_path = '/x'");
  EXPECT_EQ(global_path.message, "vesperline.base_path can only be configured per session");
  auto bad = Try(con, "SET vesperline.tenant_id = 'ac-me'");
  EXPECT_EQ(bad.type, ExceptionType::INVALID_INPUT);
  // A refused id must be neither stored nor counted as given: after three failed statements the
  // connection can still be assigned a tenant.
  EXPECT_TRUE(TenantContext::Get(*con.context).tenant_id.empty());
  EXPECT_FALSE(TenantContext::Get(*con.context).locked);
}

TEST(TenantSettings, PragmaLocksAtOnceEvenWhenEmpty) {
  DuckDB db(nullptr);
  Connection con(db);
  Exec(con, "PRAGMA vesperline_tenant_id('')");
  EXPECT_TRUE(TenantContext::Get(*con.context).locked);
  auto again = Try(con, "SET vesperline.tenant_id = 'acme'");
  // A change after the lock is a PERMISSION error, while a malformed id or a GLOBAL scope gives
  // INVALID_INPUT.
  EXPECT_EQ(again.type, ExceptionType::PERMISSION);
  EXPECT_EQ(again.message, "Cannot modify vesperline.tenant_id after query execution");
  // a locked connection keeps its base path as well
  auto path = Try(con, "SET vesperline.base_path = '/x'");
  EXPECT_EQ(path.message, "Cannot modify vesperline.base_path after tenant_id is set");

  Connection other(db);
  Exec(other, "PRAGMA vesperline_base_path('/b')");
  Exec(other, "PRAGMA vesperline_tenant_id('beta')");
  EXPECT_EQ(Scalar(other, "SELECT current_setting('vesperline.tenant_id')"), "beta");
  EXPECT_EQ(TenantContext::Get(*other.context).base_path, "/b");
  EXPECT_EQ(Scalar(other, "PRAGMA get_vesperline_tenant_id"), "beta");
}

TEST(TenantSettings, EmbedderAssignsWhenSqlAssignmentIsClosed) {
  DBConfig config;
  config.SetOptionByName("vesperline.allow_sql_tenant_assignment", Value::BOOLEAN(false));
  DuckDB db(nullptr, &config);
  Connection con(db);
  const std::string message = "vesperline.tenant_id can only be assigned by the embedding application";
  // RESET and both base path forms are covered too, and all five share one message, which names
  // tenant_id even for the base path. The streamed `sql` tells which one failed.
  for (auto sql : {"SET vesperline.tenant_id = 'acme'", "RESET vesperline.tenant_id",
                   "SET vesperline.base_path = '/x'", "PRAGMA vesperline_tenant_id('acme')",
                   "PRAGMA vesperline_base_path('/x')"}) {
    auto outcome = Try(con, sql);
    EXPECT_EQ(outcome.type, ExceptionType::PERMISSION) << sql;
    EXPECT_EQ(outcome.message, message) << sql;
  }
  // a connection cannot reopen the route for itself
  auto reopen = Try(con, "SET SESSION vesperline.allow_sql_tenant_assignment = true");
  EXPECT_TRUE(reopen.failed);

  // Assign is called from C++ and not through SQL, so the closed option does not stop it. It sets
  // id and path together and locks at once.
  TenantContext::Assign(*con.context, "acme", "/data/acme");
  auto &tenant = TenantContext::Get(*con.context);
  EXPECT_EQ(tenant.tenant_id, "acme");
  EXPECT_EQ(tenant.base_path, "/data/acme");
  EXPECT_TRUE(tenant.locked);
  // the tenant's own main schema, listed under its written name
  EXPECT_EQ(Scalar(con, "SELECT count(*) FROM duckdb_schemas() WHERE database_name = 'memory' AND schema_name = 'main'"),
            "1");
  // Assign works only once per connection. It throws directly, as there is no query result to
  // carry the error, and the first id stays in place.
  EXPECT_THROW(TenantContext::Assign(*con.context, "other", "/x"), PermissionException);
  EXPECT_EQ(tenant.tenant_id, "acme");
}

TEST(TenantSettings, TenantOptionsGivenAtOpenAreRefused) {
  for (auto name : {"vesperline.tenant_id", "vesperline.base_path"}) {
    DBConfig config;
    // This call stands outside the try block, so the refusal has to come from opening the database
    // and not from setting the option.
    config.SetOptionByName(name, Value("acme"));
    try {
      DuckDB db(nullptr, &config);
      // Records a failure without leaving the loop, so the second name is still tested if the
      // first one is wrongly accepted.
      ADD_FAILURE() << name;
    } catch (std::exception &ex) {
      EXPECT_EQ(ErrorData(ex).RawMessage(), std::string(name) + " can only be configured per session");
    }
  }
}

}  // namespace
}  // namespace duckdb
