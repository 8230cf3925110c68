// A path a tenant names is checked at every use, and a connection that becomes a tenant carries nothing
// of what it was: one case per row, each run on a tenant connection and again on a connection without a
// tenant (the usual behaviour).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "duckdb.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tenant_test_support.hpp"

namespace duckdb {
namespace {

namespace fs = std::filesystem;
using tenant_test::Exec;
using tenant_test::MakeTenant;
using tenant_test::Scalar;
using tenant_test::Try;

// A file that cannot be opened gives an empty string, not an error, so a search in it finds
// nothing.
std::string ReadFile(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One database with an admin table, and a folder of tenant bases (bob's index holds a private row).
struct World {
  // Runs after the members below are built, so admin can already create the table. Base folders
  // exist for eve and bob; the tenant zed is used without one.
  World() {
    fs::create_directories(dir / "bases/eve");
    fs::create_directories(dir / "bases/bob");
    fs::create_directories(dir / "home");
    Exec(admin, "CREATE TABLE memory.main.admin_secret AS SELECT 'admin row' AS s");
  }

  std::string Base(const std::string &id) const { return (dir / "bases" / id).string(); }

  // A connection with `id` as its tenant (and base path), or without a tenant for an empty id.
  unique_ptr<Connection> Open(const std::string &id) { return tenant_test::OpenTenant(db, id, Base(id)); }

  // The host replaces `id`'s entry `name` by a link to `target` (the entry itself moves aside).
  void SwapForLink(const std::string &id, const std::string &name, const fs::path &target) {
    // The entry is moved first to free its name for the link. Its data stays readable under the
    // .moved name, which lets a case check it later.
    fs::rename(dir / "bases" / id / name, dir / "bases" / id / (name + ".moved"));
    fs::create_directory_symlink(target, dir / "bases" / id / name);
  }

  // The writers of the rows of the index folder `path`, read by a connection without a tenant.
  std::string Writers(const fs::path &path) {
    // DISTINCT and ORDER BY make the result independent of row count and order: rows from eve, bob
    // and eve give "bob,eve".
    return Scalar(admin, "SELECT string_agg(DISTINCT writer, ',' ORDER BY writer) FROM read_quarrix('" +
                             path.string() + "')");
  }

  // The member order matters: HOME is redirected before the database opens, and on teardown the
  // connection and the database close before home and dir are destroyed.
  plat::testing::TempDir dir;
  // the process's home, which no tenant ever sees
  plat::testing::ScopedEnv home{"HOME", (dir / "home").string()};
  DuckDB db{nullptr};
  Connection admin{db};
};

struct Case {
  const char *name;
  // as_tenant selects both how the connection is set up and what is expected, so the false run
  // shows that the statements work when no tenant is set.
  std::function<void(World &world, bool as_tenant)> run;
};

// The refusal of a path that leads out of the base, shown without a host path.
void ExpectOutside(World &f, Connection &con, const std::string &sql) {
  auto outcome = Try(con, sql);
  // ASSERT leaves this helper alone; the calling loop goes on with its next statement.
  ASSERT_TRUE(outcome.failed) << sql;
  EXPECT_NE(outcome.message.find("outside the tenant's base path"), std::string::npos) << sql << ": " << outcome.message;
  EXPECT_EQ(outcome.message.find(f.dir.path().string()), std::string::npos) << sql << ": " << outcome.message;
}

TEST(TenantEveryUse, EachCaseIsRefusedOrHiddenForTenantsOnly) {
  const Case cases[] = {
      {"an attached index swapped for a link to another tenant's index is refused at every use",
       [](World &f, bool as_tenant) {
         auto bob = f.Open("bob");
         Exec(*bob, "COPY (SELECT 'bob' AS writer, 'private words' AS body) TO 'bidx' (FORMAT quarrix, "
                    "text_fields 'body')");
         auto eve = f.Open(as_tenant ? "eve" : "");
         // Both spellings name the same folder: a tenant's relative path starts at its base, while
         // the plain connection has none and is given the full path.
         auto eidx = as_tenant ? std::string("eidx") : f.Base("eve") + "/eidx";
         Exec(*eve, "COPY (SELECT 'eve' AS writer, 'public words' AS body) TO '" + eidx +
                        "' (FORMAT quarrix, text_fields 'body')");
         Exec(*eve, "ATTACH '" + eidx + "' AS q (TYPE quarrix)");
         EXPECT_EQ(Scalar(*eve, "SELECT string_agg(writer, ',') FROM q.q"), "eve");
         // Prepared while eidx is still eve's own folder and rerun after the swap, so a check made
         // at preparation alone would not catch the change.
         auto prepared = eve->Prepare("SELECT writer FROM read_quarrix('" + eidx + "')");
         ASSERT_FALSE(prepared->HasError()) << prepared->GetError();
         // From here the same name leads to bob's index, while q stays attached from before.
         f.SwapForLink("eve", "eidx", f.dir / "bases/bob/bidx");
         const std::string uses[] = {
             "SELECT writer FROM q.q",
             "SELECT writer FROM quarrix_search('q', 'private')",
             "INSERT INTO q.q VALUES ('eve', 'planted words')",
             "SELECT writer FROM read_quarrix('" + eidx + "')",
             "ATTACH '" + eidx + "' AS q2 (TYPE quarrix)",
         };
         for (auto &sql : uses) {
           if (as_tenant) {
             ExpectOutside(f, *eve, sql);
           } else {
             // a connection without a tenant follows links wherever they lead
             auto outcome = Try(*eve, sql);
             EXPECT_FALSE(outcome.failed) << sql << ": " << outcome.message;
           }
         }
         auto rerun = tenant_test::RunPrepared(*prepared);
         EXPECT_EQ(rerun->HasError(), as_tenant) << rerun->GetError();
         // bob's index holds bob's rows only, unless the plain connection wrote there through the link
         EXPECT_EQ(f.Writers(f.dir / "bases/bob/bidx"), as_tenant ? "bob" : "bob,eve");
         // In either run the moved index shows eve alone: the INSERT went through the link or was
         // refused.
         EXPECT_EQ(f.Writers(f.dir / "bases/eve/eidx.moved"), "eve");
       }},
      {"a connection that becomes a tenant carries nothing of what it was",
       [](World &f, bool as_tenant) {
         // Opened without a tenant so that it can read admin_secret and gather session state
         // before the change: a variable, temporary objects, a current database, a log path and a
         // search path.
         Connection con(f.db);
         auto log = f.dir / "home/admin.log";
         Exec(con, "SET VARIABLE k = (SELECT s FROM memory.main.admin_secret)");
         Exec(con, "CREATE TEMP TABLE tt AS SELECT s FROM memory.main.admin_secret");
         Exec(con, "CREATE TEMP SEQUENCE sq");
         Exec(con, "SELECT nextval('sq'), nextval('sq')");
         Exec(con, "ATTACH ':memory:' AS other");
         Exec(con, "USE other");
         Exec(con, "SET log_query_path = '" + log.string() + "'");
         Exec(con, "SET file_search_path = '" + (f.dir / "home").string() + "'");
         if (as_tenant) {
           Exec(con, "SET vesperline.base_path = '" + f.Base("eve") + "'");
           Exec(con, "SET vesperline.tenant_id = 'eve'");
         }
         // Runs after the point of change in both runs, so its presence in the log tells whether
         // the log path was kept.
         Exec(con, "SELECT 'said after the change'");
         auto variable = Scalar(con, "SELECT getvariable('k')");
         auto variables = Scalar(con, "SELECT count(*) FROM duckdb_variables()");
         auto temp_table = Try(con, "SELECT s FROM tt");
         auto sequence = Try(con, "SELECT nextval('sq')");
         auto current = Scalar(con, "SELECT current_database()");
         auto search_path = Scalar(con, "SELECT current_setting('file_search_path')");
         auto logged = ReadFile(log);
         if (as_tenant) {
           EXPECT_EQ(variable, "NULL");
           EXPECT_EQ(variables, "0");
           EXPECT_TRUE(temp_table.failed);
           EXPECT_TRUE(sequence.failed);
           EXPECT_EQ(current, "memory");
           EXPECT_EQ(search_path, "");
           EXPECT_EQ(logged.find("said after the change"), std::string::npos) << logged;
           // the tenant's own temporary objects work as usual
           Exec(con, "CREATE TEMP TABLE tt AS SELECT 'eve row' AS s");
           // Creating tt again works because the earlier table is gone, and the value shows which
           // of the two is read.
           EXPECT_EQ(Scalar(con, "SELECT s FROM tt"), "eve row");
           EXPECT_EQ(Scalar(con, "SELECT count(*) FROM duckdb_tables() WHERE temporary"), "1");
         } else {
           EXPECT_EQ(variable, "admin row");
           EXPECT_EQ(variables, "1");
           EXPECT_FALSE(temp_table.failed) << temp_table.message;
           EXPECT_FALSE(sequence.failed) << sequence.message;
           EXPECT_EQ(current, "other");
           EXPECT_EQ(search_path, (f.dir / "home").string());
           EXPECT_NE(logged.find("said after the change"), std::string::npos) << logged;
         }
       }},
      {"an id is given only between the connection's transactions, never inside one it opened",
       [](World &f, bool as_tenant) {
         // The two SQL routes and the host's direct call must obey the same rule. The loops below
         // pair each with COMMIT and ROLLBACK, six passes, and each pass has a connection of its
         // own.
         const std::function<void(Connection &)> routes[] = {
             [](Connection &con) { Exec(con, "SET vesperline.tenant_id = 'eve'"); },
             [](Connection &con) { Exec(con, "PRAGMA vesperline_tenant_id('eve')"); },
             [&f](Connection &con) { TenantContext::Assign(*con.context, "eve", f.Base("eve")); },
         };
         for (auto end : {"COMMIT", "ROLLBACK"}) {
           for (size_t route = 0; route < std::size(routes); route++) {
             SCOPED_TRACE(std::string(end) + ", route " + std::to_string(route));
             Connection con(f.db);
             Exec(con, "SET vesperline.base_path = '" + f.Base("eve") + "'");
             Exec(con, "BEGIN");
             Exec(con, "CREATE TEMP TABLE tt AS SELECT s FROM memory.main.admin_secret");
             Exec(con, "SET VARIABLE k = (SELECT s FROM memory.main.admin_secret)");
             if (as_tenant) {
               // Route 2 is a C++ call that throws instead of returning a result, so it gets an
               // empty Outcome here and EXPECT_THROW below.
               auto refused = route == 0   ? Try(con, "SET vesperline.tenant_id = 'eve'")
                              : route == 1 ? Try(con, "PRAGMA vesperline_tenant_id('eve')")
                                           : tenant_test::Outcome();
               if (route == 2) {
                 EXPECT_THROW(TenantContext::Assign(*con.context, "eve", f.Base("eve")), TransactionException);
               } else {
                 EXPECT_EQ(refused.type, ExceptionType::TRANSACTION) << refused.message;
                 EXPECT_EQ(refused.message,
                           "Cannot change vesperline.tenant_id inside an open transaction; COMMIT or ROLLBACK it first");
               }
               // A refused change leaves the connection without an id.
               EXPECT_EQ(TenantContext::Get(*con.context).tenant_id, "");
             }
             // The outcome is ignored: what the next step needs is that the transaction has ended,
             // whichever way.
             Try(con, end);
             if (as_tenant) {
               // between transactions the change is made, from a clean slate
               routes[route](con);
               EXPECT_EQ(Scalar(con, "PRAGMA get_vesperline_tenant_id"), "eve");
               EXPECT_TRUE(Try(con, "SELECT s FROM tt").failed);
               EXPECT_EQ(Scalar(con, "SELECT getvariable('k')"), "NULL");
               Exec(con, "CREATE TEMP TABLE tt AS SELECT 'eve row' AS s");
               EXPECT_EQ(Scalar(con, "SELECT s FROM tt"), "eve row");
             } else {
               // A temporary table is transactional, so ROLLBACK removes tt and COMMIT keeps it.
               // The variable on the next line survives both.
               EXPECT_EQ(Try(con, "SELECT s FROM tt").failed, std::string(end) == "ROLLBACK");
               EXPECT_EQ(Scalar(con, "SELECT getvariable('k')"), "admin row");
             }
           }
         }
       }},
      {"a tenant's claim on its names lives in the instance's default database, whatever USE chose",
       [](World &f, bool as_tenant) {
         Connection con(f.db);
         Exec(con, "ATTACH ':memory:' AS other");
         // The attached database belongs to the whole instance, but USE affects this connection
         // alone.
         Exec(con, "USE other");
         if (as_tenant) {
           Exec(con, "SET vesperline.tenant_id = 'zed'");
         }
         Exec(con, "CREATE TABLE z AS SELECT 'zed' AS writer");
         auto database = Scalar(f.admin, "SELECT database_name FROM duckdb_tables() WHERE table_name = 'z'");
         // z was created without a database name: for zed it lands in memory although USE chose
         // other, and without a tenant it follows USE.
         EXPECT_EQ(database, as_tenant ? "memory" : "other");
         if (!as_tenant) {
           return;
         }
         // If the claim on zed had been stored in other, this DETACH would take it away and 'ZED'
         // would not be refused next.
         Exec(f.admin, "DETACH other");
         Connection variant(f.db);
         auto refused = Try(variant, "SET vesperline.tenant_id = 'ZED'");
         EXPECT_EQ(refused.message, "vesperline.tenant_id 'ZED' differs only in letter case from a tenant id in use");
         Connection again(f.db);
         // The exact spelling is accepted again, and a new connection with the same id finds the
         // table the first one made.
         MakeTenant(again, "zed");
         EXPECT_EQ(Scalar(again, "SELECT writer FROM z"), "zed");
       }},
      {"paths a tenant sees are relative to its base, and its \"~\" is the base",
       [](World &f, bool as_tenant) {
         auto con = f.Open(as_tenant ? "eve" : "");
         auto folder = as_tenant ? std::string("/") : f.Base("eve") + "/";
         // The temporary stream closes at the end of this statement, so the text is written out
         // before the read. The third line is not an integer; store_rejects records it instead of
         // failing the query.
         std::ofstream(f.Base("eve") + "/bad.csv") << "i\n1\nnot a number\n";
         Exec(*con, "SELECT * FROM read_csv('" + folder + "bad.csv', columns = {'i': 'INTEGER'}, header = true, "
                    "store_rejects = true)");
         auto rejected = Scalar(*con, "SELECT file_path FROM reject_scans");
         auto errors = Scalar(*con, "SELECT string_agg(error_message, ' ') FROM reject_errors");
         // reject_scans holds the path as the connection may see it: /bad.csv for eve, the full
         // host path otherwise.
         EXPECT_EQ(rejected, as_tenant ? "/bad.csv" : f.Base("eve") + "/bad.csv");
         EXPECT_EQ(errors.find(f.dir.path().string()), std::string::npos) << errors;
         // "~" is the tenant's base, and the process's home for the plain connection
         auto home = as_tenant ? fs::path(f.Base("eve")) : f.dir / "home";
         // RETURN_STATS reports the written file, so it is one more place where a host path could
         // appear. It does for the plain connection and not for the tenant.
         auto stats = Scalar(*con, "COPY (SELECT 1 AS i) TO '~/o.parquet' (FORMAT parquet, RETURN_STATS)");
         EXPECT_TRUE(fs::exists(home / "o.parquet"));
         EXPECT_EQ(stats.find(f.dir.path().string()) == std::string::npos, as_tenant) << stats;
         Exec(*con, "COPY (SELECT 1 AS i) TO '~/o.csv'");
         EXPECT_TRUE(fs::exists(home / "o.csv"));
         EXPECT_EQ(Scalar(*con, "SELECT count(*) FROM read_csv('~/o.csv')"), "1");
         auto missing = Try(*con, "COPY (SELECT 1 AS i) TO '~/nodir/o.csv'");
         ASSERT_TRUE(missing.failed);
         // The tail of the path must remain, so that the user can tell which file failed; the next
         // check covers the part in front of it.
         EXPECT_NE(missing.message.find("nodir/o.csv"), std::string::npos) << missing.message;
         EXPECT_EQ(missing.message.find(f.dir.path().string()) == std::string::npos, as_tenant) << missing.message;
       }},
  };
  tenant_test::RunAsTenantAndWithout<World>(cases);
}

}  // namespace
}  // namespace duckdb
