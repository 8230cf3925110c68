// A connection becomes a tenant whole or not at all, and what a tenant gets back is its own: one case per
// row, each run on a tenant connection and again on a connection without a tenant (the usual behaviour).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "duckdb.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tenant_test_support.hpp"

namespace duckdb {
namespace {

using tenant_test::Exec;
using tenant_test::MakeTenant;
using tenant_test::Scalar;
using tenant_test::Try;

// One database with an admin table, a folder of tenant bases and, outside them, a file the host links
// into eve's base.
struct World {
  World() {
    dir.write("outside/secret.csv", "outside_header\nsecret\n");
    dir.write("bases/eve/inside/inside.csv", "inside_header\nmine\n");
    std::filesystem::create_directory_symlink(dir / "outside", dir / "bases/eve/hostlink");
    Exec(admin, "CREATE TABLE memory.main.admin_secret AS SELECT 'admin row' AS s");
  }

  std::string Base(const std::string &id) const { return (dir / "bases" / id).string(); }

  // A connection with `id` as its tenant (and base path), or without a tenant for an empty id.
  unique_ptr<Connection> Open(const std::string &id) { return tenant_test::OpenTenant(db, id, Base(id)); }

  static void ExpectNoTenant(Connection &con) {
    auto &tenant = TenantContext::Get(*con.context);
    EXPECT_EQ(tenant.tenant_id, "");
    EXPECT_FALSE(tenant.locked);
    EXPECT_EQ(Scalar(con, "PRAGMA get_vesperline_tenant_id"), "NULL");
  }

  plat::testing::TempDir dir;
  DuckDB db{nullptr};
  Connection admin{db};
};

struct Case {
  const char *name;
  // runs the case as tenant `id` when the flag is set, else on a connection without a tenant
  std::function<void(World &world, bool as_tenant)> run;
};

TEST(TenantIdentity, EachCaseIsRefusedOrHiddenForTenantsOnly) {
  const Case cases[] = {
      {"a SET that fails on names an open transaction holds leaves no id",
       [](World &f, bool as_tenant) {
         Connection provisioner(f.db);
         Exec(provisioner, "BEGIN");
         Exec(provisioner, "CREATE SCHEMA \"__VQ_udave__main\"");
         Exec(provisioner, "CREATE TABLE \"__VQ_udave__main\".t AS SELECT 'for dave' AS s");
         Connection con(f.db);
         if (as_tenant) {
           for (auto sql : {"SET vesperline.tenant_id = 'DAVE'", "SET vesperline.tenant_id = 'dave'",
                            "PRAGMA vesperline_tenant_id('DAVE')"}) {
             EXPECT_TRUE(Try(con, sql).failed) << sql;
             f.ExpectNoTenant(con);
           }
           EXPECT_THROW(TenantContext::Assign(*con.context, "Dave", f.Base("dave")), Exception);
           f.ExpectNoTenant(con);
         }
         Exec(provisioner, "COMMIT");
         if (!as_tenant) {
           EXPECT_EQ(Scalar(con, "SELECT s FROM \"__VQ_udave__main\".t"), "for dave");
         }
         // once the names are committed they belong to dave, in the case they were stored in
         Connection dave(f.db);
         MakeTenant(dave, "dave");
         EXPECT_EQ(Scalar(dave, "SELECT s FROM t"), "for dave");
         auto variant = Try(con, "SET vesperline.tenant_id = 'DAVE'");
         EXPECT_EQ(variant.message, "vesperline.tenant_id 'DAVE' differs only in letter case from a tenant id in use");
         f.ExpectNoTenant(con);
       }},
      {"statements prepared before the id do not run as the tenant",
       [](World &f, bool as_tenant) {
         Connection con(f.db);
         Exec(con, "PREPARE p AS SELECT s FROM memory.main.admin_secret");
         auto prepared = con.Prepare("SELECT s FROM memory.main.admin_secret");
         ASSERT_FALSE(prepared->HasError()) << prepared->GetError();
         if (as_tenant) {
           // the change itself runs as a prepared statement of the earlier identity
           auto become = con.Prepare("SET vesperline.tenant_id = 'eve'");
           ASSERT_FALSE(tenant_test::RunPrepared(*become)->HasError());
           EXPECT_EQ(Scalar(con, "PRAGMA get_vesperline_tenant_id"), "eve");
         }
         auto named = Try(con, "EXECUTE p");
         auto direct = tenant_test::RunPrepared(*prepared);
         auto listed = Scalar(con, "SELECT count(*) FROM duckdb_prepared_statements()");
         if (as_tenant) {
           EXPECT_TRUE(named.failed);
           ASSERT_TRUE(direct->HasError());
           EXPECT_EQ(direct->GetErrorType(), ExceptionType::CATALOG) << direct->GetError();
           EXPECT_EQ(listed, "0");
           // the tenant's own statements prepare and run as usual
           Exec(con, "CREATE TABLE mine AS SELECT 'eve row' AS s");
           Exec(con, "PREPARE q AS SELECT s FROM mine");
           EXPECT_EQ(Scalar(con, "EXECUTE q"), "eve row");
           auto own = con.Prepare("SELECT s FROM mine");
           EXPECT_EQ(tenant_test::RunPrepared(*own)->GetValue(0, 0).ToString(), "eve row");
         } else {
           EXPECT_FALSE(named.failed) << named.message;
           ASSERT_FALSE(direct->HasError()) << direct->GetError();
           EXPECT_EQ(direct->GetValue(0, 0).ToString(), "admin row");
           EXPECT_EQ(listed, "1");
         }
       }},
      {"a file view's pattern names only files under the base, and only the attaching tenant binds it",
       [](World &f, bool as_tenant) {
         auto con = f.Open(as_tenant ? "eve" : "");
         auto prefix = as_tenant ? std::string() : f.Base("eve") + "/";
         auto outside = Try(*con, "ATTACH '__open_file__:" + prefix + "*/secret.csv' AS ofg");
         auto view = Try(*con, "ATTACH '__open_file__:" + prefix + "*/inside.csv' AS ofi");
         EXPECT_FALSE(view.failed) << view.message;
         // after the attach the host links a matching file from outside the base
         f.dir.write("outside/inside.csv", "outside_header\nsecret\n");
         Exec(f.admin, "SELECT count(*) FROM duckdb_columns()");
         auto columns = Scalar(*con, "SELECT string_agg(column_name, ',' ORDER BY column_name) FROM duckdb_columns() "
                                     "WHERE database_name = 'ofi'");
         if (as_tenant) {
           EXPECT_EQ(outside.type, ExceptionType::PERMISSION) << outside.message;
           EXPECT_EQ(outside.message, "Path \"__open_file__:*/secret.csv\" matches a file outside the tenant's base path");
           EXPECT_EQ(columns.find("outside"), std::string::npos) << columns;
           // read on the tenant's connection, the pattern leaves the linked file out
           EXPECT_EQ(Scalar(*con, "SELECT string_agg(inside_header, ',') FROM ofi.file"), "mine");
         } else {
           EXPECT_FALSE(outside.failed) << outside.message;
           EXPECT_EQ(Scalar(*con, "SELECT outside_header FROM ofg.file"), "secret");
         }
       }},
      {"profiles and progress bars never reach the process's output",
       [](World &f, bool as_tenant) {
         auto con = f.Open(as_tenant ? "eve" : "");
         for (auto sql : {"PRAGMA enable_profiling", "PRAGMA enable_profile", "PRAGMA enable_print_progress_bar",
                          "SET enable_progress_bar_print = true"}) {
           auto outcome = Try(*con, sql);
           EXPECT_EQ(outcome.failed, as_tenant) << sql << ": " << outcome.message;
           if (as_tenant) {
             EXPECT_EQ(outcome.type, ExceptionType::PERMISSION) << sql;
           }
         }
         Exec(*con, "PRAGMA disable_profiling");
         // the setting keeps collecting for the tenant's metrics, with the output of 'no_output'
         Exec(*con, "SET enable_profiling = 'query_tree'");
         Exec(*con, "SET enable_progress_bar = true");
         testing::internal::CaptureStderr();
         testing::internal::CaptureStdout();
         Exec(*con, "SELECT count(*) FROM range(1000)");
         auto printed = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
         auto &config = ClientConfig::GetConfig(*con->context);
         EXPECT_TRUE(config.enable_profiler);
         EXPECT_EQ(config.emit_profiler_output, !as_tenant);
         EXPECT_EQ(config.print_progress_bar, !as_tenant);
         EXPECT_EQ(printed.empty(), as_tenant) << printed;
         Exec(*con, "PRAGMA disable_profiling");
       }},
      {"the instance's Parquet keys are not a tenant's to write",
       [](World &f, bool as_tenant) {
         auto con = f.Open(as_tenant ? "eve" : "");
         auto outcome = Try(*con, "PRAGMA add_parquet_key('shared_key', '0123456789112345')");
         EXPECT_EQ(outcome.failed, as_tenant) << outcome.message;
         if (as_tenant) {
           EXPECT_EQ(outcome.message, "PRAGMA add_parquet_key is not allowed for tenant connections");
         }
       }},
      {"host paths are hidden: the temporary folder, the base path, paths in errors",
       [](World &f, bool as_tenant) {
         auto con = f.Open(as_tenant ? "eve" : "");
         if (!as_tenant) Exec(*con, "SET vesperline.base_path = '" + f.Base("eve") + "'");
         auto listing = Try(*con, "SELECT * FROM duckdb_temporary_files()");
         EXPECT_EQ(listing.failed, as_tenant) << listing.message;
         EXPECT_EQ(Scalar(*con, "SELECT current_setting('vesperline.base_path')"), as_tenant ? "NULL" : f.Base("eve"));
         // a tenant names its files under its base; the plain connection by their host paths
         auto path = std::string(as_tenant ? "" : f.Base("eve") + "/") + "nodir/x.csv";
         for (auto sql : {"COPY (SELECT 1 AS i) TO '" + path + "'", "SELECT * FROM read_csv('" + path + "')"}) {
           auto missing = Try(*con, sql);
           ASSERT_TRUE(missing.failed) << sql;
           EXPECT_EQ(missing.message.find(f.dir.path().string()) == std::string::npos, as_tenant) << missing.message;
           EXPECT_NE(missing.message.find("nodir/x.csv"), std::string::npos) << missing.message;
         }
       }},
      {"a sequence owned by a name of three parts is a parse error, never an internal one",
       [](World &f, bool as_tenant) {
         auto con = f.Open(as_tenant ? "eve" : "");
         Exec(*con, "CREATE SEQUENCE s");
         Exec(*con, "CREATE TABLE t(i INTEGER)");
         auto owned = Try(*con, "ALTER SEQUENCE s OWNED BY memory.main.t");
         EXPECT_EQ(owned.type, ExceptionType::PARSER) << owned.message;
         Exec(*con, "ALTER SEQUENCE s OWNED BY main.t");
       }},
  };
  tenant_test::RunAsTenantAndWithout<World>(cases);
}

}  // namespace
}  // namespace duckdb
