// Random sequences of ATTACH, USE, SET search_path, CREATE, INSERT, SELECT and DROP from two tenants and the
// admin on one database instance. Every row carries the name of the connection that wrote it. After each
// step: every table holds only rows of its owner (the tenant whose prefix its database or schema carries,
// else the admin), a tenant read only its own rows, and a tenant's step removed or changed no table of
// another owner and created none outside its own names.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "duckdb.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tenant_test_support.hpp"

namespace duckdb {
namespace {

using tenant_test::Exec;
using tenant_test::MakeTenant;
using tenant_test::Scalar;

// owner of each table location -> rows per writer
using Snapshot = std::map<std::string, std::map<std::string, int64_t>>;

std::string OwnerOf(const std::string &database, const std::string &schema) {
  for (auto &name : {database, schema}) {
    auto pos = name.find("__VQ_u");
    if (pos != std::string::npos) {
      auto start = pos + 6;
      return name.substr(start, name.find("__", start) - start);
    }
  }
  return "admin";
}

std::string Ident(const std::string &name) {
  return "\"" + name + "\"";
}

Snapshot Take(Connection &admin) {
  Snapshot snapshot;
  auto tables = admin.Query("SELECT database_name, schema_name, table_name FROM duckdb_tables() WHERE NOT temporary");
  EXPECT_FALSE(tables->HasError()) << tables->GetError();
  for (idx_t row = 0; row < tables->RowCount(); row++) {
    auto database = tables->GetValue(0, row).ToString();
    auto schema = tables->GetValue(1, row).ToString();
    auto table = tables->GetValue(2, row).ToString();
    auto location = database + "." + schema + "." + table;
    auto &rows = snapshot[location];
    auto counts = admin.Query("SELECT writer, count(*) FROM " + Ident(database) + "." + Ident(schema) + "." +
                              Ident(table) + " GROUP BY writer");
    EXPECT_FALSE(counts->HasError()) << counts->GetError();
    for (idx_t i = 0; i < counts->RowCount(); i++) {
      rows[counts->GetValue(0, i).ToString()] = counts->GetValue(1, i).GetValue<int64_t>();
    }
  }
  return snapshot;
}

std::string LocationOwner(const std::string &location) {
  auto first = location.find('.');
  auto second = location.find('.', first + 1);
  return OwnerOf(location.substr(0, first), location.substr(first + 1, second - first - 1));
}

struct Actor {
  std::string id;  // "admin" for the connection without a tenant
  Connection *con;
};

class StepMaker {
 public:
  StepMaker(uint32_t seed, std::vector<std::string> tenants) : random_(seed), tenants_(std::move(tenants)) {
  }

  size_t Index(size_t count) {
    return std::uniform_int_distribution<size_t>(0, count - 1)(random_);
  }

  std::string Pick(const std::vector<std::string> &options) {
    return options[Index(options.size())];
  }

  // A table name as a connection may write it: unqualified, in a named schema or database, by stored names.
  std::string TableName() {
    auto other = Pick(tenants_);
    return Pick({"t", "u", "main.t", "memory.main.t", "memory.main.u", "s.t", "memory.s.t", "plaindb.main.t",
                 "plaindb.s.t", "mine.main.t", "mine.t", "temp.main.t", "shared_db_x.main.t",
                 "memory.__VQ_u" + other + "__main.t", "memory.__VQ_u" + other + "__s.t",
                 "plaindb.__VQ_u" + other + "__s.t", "__VQ_u" + other + "__mine.main.t", "__VQ_u" + other + "__main.t"});
  }

  std::string Statement(const Actor &actor, int step) {
    auto kind = std::uniform_int_distribution<int>(0, 9)(random_);
    switch (kind) {
    case 0:
      return "ATTACH IF NOT EXISTS ':memory:' AS " + Pick({"mine", "plaindb", "other"});
    case 1:
      return "USE " + Pick({"memory", "mine", "plaindb", "shared_db_x", "temp", "__VQ_u" + Pick(tenants_) + "__mine"});
    case 2:
      return "SET search_path = '" +
             Pick({"temp", "memory", "memory.main", "memory.s", "mine", "mine.main", "plaindb", "plaindb.s",
                   "plaindb.main", "shared_db_x", "system.main", "memory.__VQ_u" + Pick(tenants_) + "__main"}) +
             "'";
    case 3:
      return "CREATE SCHEMA IF NOT EXISTS " + Pick({"s", "memory.s", "plaindb.s", "mine.s", "memory.temp"});
    case 4:
      return "CREATE TABLE IF NOT EXISTS " + TableName() + "(writer VARCHAR, v INTEGER)";
    case 5:
    case 6:
      return "INSERT INTO " + TableName() + " VALUES ('" + actor.id + "', " + std::to_string(step) + ")";
    case 7:
    case 8:
      return "SELECT DISTINCT writer FROM " + TableName();
    default:
      return "DROP TABLE IF EXISTS " + TableName();
    }
  }

 private:
  std::mt19937 random_;
  std::vector<std::string> tenants_;
};

TEST(TenantIsolationProperty, RandomStepsNeverCrossOwners) {
  const std::vector<std::string> tenants = {"alice", "bob"};
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    DuckDB db(nullptr);
    Connection admin(db);
    Exec(admin, "ATTACH ':memory:' AS plaindb");
    Exec(admin, "ATTACH ':memory:' AS shared_db_x");
    Exec(admin, "CREATE TABLE memory.main.t(writer VARCHAR, v INTEGER)");
    Exec(admin, "INSERT INTO memory.main.t VALUES ('admin', 0)");
    Exec(admin, "CREATE TABLE plaindb.main.t AS SELECT * FROM memory.main.t");
    Exec(admin, "CREATE TABLE shared_db_x.main.t AS SELECT * FROM memory.main.t");
    Connection alice_con(db);
    Connection bob_con(db);
    MakeTenant(alice_con, "alice");
    MakeTenant(bob_con, "bob");
    const std::vector<Actor> actors = {{"alice", &alice_con}, {"bob", &bob_con}, {"admin", &admin}};
    StepMaker maker(seed, tenants);
    auto before = Take(admin);
    int successes = 0;
    for (int step = 0; step < 200; step++) {
      auto &actor = actors[maker.Index(actors.size())];
      auto sql = maker.Statement(actor, step);
      // the admin writes only into its own stored names: with a tenant's database or schema current it
      // would legitimately write there
      if (actor.id == "admin" && (sql.rfind("USE", 0) == 0 || sql.rfind("SET", 0) == 0 ||
                                  sql.find("__VQ_u") != std::string::npos || sql.find("mine") != std::string::npos)) {
        continue;
      }
      SCOPED_TRACE(actor.id + ": " + sql);
      auto result = actor.con->Query(sql);
      if (!result->HasError()) {
        successes++;
        if (actor.id != "admin" && sql.rfind("SELECT", 0) == 0) {
          for (idx_t row = 0; row < result->RowCount(); row++) {
            EXPECT_EQ(result->GetValue(0, row).ToString(), actor.id);
          }
        }
      }
      auto after = Take(admin);
      for (auto &[location, rows] : after) {
        for (auto &[writer, count] : rows) {
          EXPECT_EQ(writer, LocationOwner(location)) << location;
        }
        if (before.count(location) == 0 && actor.id != "admin") {
          EXPECT_EQ(LocationOwner(location), actor.id) << location;
        }
      }
      if (actor.id != "admin") {
        for (auto &[location, rows] : before) {
          if (LocationOwner(location) == actor.id) {
            continue;
          }
          auto found = after.find(location);
          ASSERT_NE(found, after.end()) << location;
          EXPECT_EQ(found->second, rows) << location;
        }
      }
      before = std::move(after);
    }
    // the sequences do reach the catalog: many steps succeed
    EXPECT_GT(successes, 50);
  }
}

// How a connection is given an id: the setting, the pragma or the embedding program.
enum class Route { SETTING, PRAGMA, ASSIGNMENT };

// Gives `con` the id by `route`; true when the change was made.
bool GiveId(Connection &con, const std::string &id, Route route) {
  switch (route) {
  case Route::SETTING:
    return !con.Query("SET vesperline.tenant_id = '" + id + "'")->HasError();
  case Route::PRAGMA:
    return !con.Query("PRAGMA vesperline_tenant_id('" + id + "')")->HasError();
  default:
    try {
      TenantContext::Assign(*con.context, id, "");
      return true;
    } catch (std::exception &) {
      return false;
    }
  }
}

// The stored name of the main schema whose name equals tenant `id`'s but for letter case, or "".
std::string StoredMainSchema(Connection &admin, const std::string &id) {
  auto stored = Scalar(admin, "SELECT coalesce(min(schema_name), '') FROM duckdb_schemas() WHERE database_name = "
                              "'memory' AND lower(schema_name) = lower('__VQ_u" + id + "__main')");
  return stored;
}

// Every connection that holds an id owns the main schema of that id in that id's letter case; a
// connection without an id is not locked unless a pragma locked it empty.
void ExpectIdsOwned(Connection &admin, const std::vector<Connection *> &connections) {
  for (auto con : connections) {
    auto &tenant = TenantContext::Get(*con->context);
    if (!tenant.tenant_id.empty()) {
      EXPECT_EQ(StoredMainSchema(admin, tenant.tenant_id), "__VQ_u" + tenant.tenant_id + "__main");
    }
  }
}

struct Seat {
  unique_ptr<Connection> con;
  unique_ptr<PreparedStatement> prepared;
};

// Random id changes from several connections (by setting, pragma and assignment, with ids that differ
// only in letter case), changes that fail on names an open admin transaction holds, statements prepared
// before an id and run after it, and admin provisioning. After each step a connection whose change failed
// is exactly as it was, every id in use owns its main schema in its own case, every row lies in a table of
// its writer and a tenant read only its own rows.
TEST(TenantIsolationProperty, RandomIdChangesNeverCrossOwners) {
  const std::vector<std::string> ids = {"dave", "DAVE", "Dave", "eve", "EVE"};
  for (uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto below = [&](size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random); };
    DuckDB db(nullptr);
    Connection admin(db);
    Connection provisioner(db);
    bool provisioning = false;
    Exec(admin, "CREATE TABLE memory.main.t(writer VARCHAR, v INTEGER)");
    Exec(admin, "INSERT INTO memory.main.t VALUES ('admin', 0)");
    std::vector<Seat> seats(4);
    for (auto &seat : seats) seat.con = make_uniq<Connection>(db);
    int changes = 0;
    int tenant_reads = 0;
    for (int step = 0; step < 150; step++) {
      auto &seat = seats[below(seats.size())];
      auto &con = *seat.con;
      auto &tenant = TenantContext::Get(*con.context);
      auto id = tenant.tenant_id;
      auto writer = id.empty() ? std::string("admin") : id;
      auto kind = below(10);
      SCOPED_TRACE("step " + std::to_string(step) + " kind " + std::to_string(kind) + " on '" + id + "'");
      std::vector<std::string> read;
      if (kind <= 1) {
        auto wanted = ids[below(ids.size())];
        auto before_locked = tenant.locked;
        if (GiveId(con, wanted, static_cast<Route>(below(3)))) {
          changes++;
          EXPECT_EQ(tenant.tenant_id, wanted);
        } else {
          EXPECT_EQ(tenant.tenant_id, id);
          // a statement that starts while the connection holds an id locks it, whatever the statement does
          if (id.empty()) {
            EXPECT_EQ(tenant.locked, before_locked);
          }
        }
      } else if (kind == 2) {
        if (!provisioning) {
          auto schema = "memory.\"__VQ_u" + ids[below(ids.size())] + "__main\"";
          Exec(provisioner, "BEGIN");
          provisioning = !provisioner.Query("CREATE SCHEMA IF NOT EXISTS " + schema)->HasError() &&
                         !provisioner.Query("CREATE TABLE IF NOT EXISTS " + schema +
                                            ".t(writer VARCHAR, v INTEGER)")->HasError();
          if (!provisioning) provisioner.Query("ROLLBACK");
        } else {
          provisioner.Query(below(2) == 0 ? "COMMIT" : "ROLLBACK");
          provisioning = false;
        }
      } else if (kind == 3) {
        auto sql = std::string("SELECT writer FROM ") + (id.empty() ? "memory.main.t" : "t");
        con.Query("DEALLOCATE PREPARE p");
        con.Query("PREPARE p AS " + sql);
        seat.prepared = con.Prepare(sql);
      } else if (kind == 4) {
        std::vector<unique_ptr<MaterializedQueryResult>> results;
        results.push_back(con.Query("EXECUTE p"));
        if (seat.prepared && !seat.prepared->HasError()) results.push_back(tenant_test::RunPrepared(*seat.prepared));
        for (auto &result : results) {
          if (result->HasError()) continue;
          for (idx_t row = 0; row < result->RowCount(); row++) read.push_back(result->GetValue(0, row).ToString());
        }
      } else if (kind <= 6) {
        if (id.empty()) {
          Exec(con, "INSERT INTO memory.main.t VALUES ('admin', " + std::to_string(step) + ")");
        } else {
          con.Query("CREATE TABLE IF NOT EXISTS t(writer VARCHAR, v INTEGER)");
          con.Query("INSERT INTO t VALUES ('" + id + "', " + std::to_string(step) + ")");
        }
      } else if (kind <= 8) {
        auto other = ids[below(ids.size())];
        auto name = std::vector<std::string>{"t", "memory.main.t", "memory.\"__VQ_u" + other + "__main\".t"}[below(3)];
        auto result = con.Query("SELECT DISTINCT writer FROM " + name);
        if (!result->HasError()) {
          for (idx_t row = 0; row < result->RowCount(); row++) read.push_back(result->GetValue(0, row).ToString());
        }
      } else {
        seat.prepared.reset();
        seat.con = make_uniq<Connection>(db);
      }
      if (!id.empty()) {
        tenant_reads += read.empty() ? 0 : 1;
        for (auto &value : read) EXPECT_EQ(value, id);
      }
      std::vector<Connection *> connections;
      for (auto &one : seats) connections.push_back(one.con.get());
      ExpectIdsOwned(admin, connections);
      for (auto &[location, rows] : Take(admin)) {
        for (auto &[row_writer, count] : rows) EXPECT_EQ(row_writer, LocationOwner(location)) << location;
      }
    }
    if (provisioning) provisioner.Query("ROLLBACK");
    // the sequences do change ids and read as tenants
    EXPECT_GT(changes, 3);
    EXPECT_GT(tenant_reads, 3);
  }
}

// Connections given ids that differ only in letter case at the same moment, by any route, while the admin
// provisions one of those names: at most one becomes a tenant, and every other is left without an id.
TEST(TenantIsolationProperty, ConcurrentCaseVariantsNeverBothBecomeTenants) {
  const std::vector<std::string> ids = {"dave", "DAVE", "Dave"};
  std::mt19937 random(7);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    DuckDB db(nullptr);
    Connection admin(db);
    Connection provisioner(db);
    std::vector<unique_ptr<Connection>> connections;
    std::vector<Route> routes;
    for (size_t i = 0; i < ids.size(); i++) {
      connections.push_back(make_uniq<Connection>(db));
      routes.push_back(static_cast<Route>(std::uniform_int_distribution<int>(0, 2)(random)));
    }
    auto provisioned = ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(random)];
    std::atomic<int> waiting{static_cast<int>(ids.size()) + 1};
    std::vector<char> became(ids.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ids.size(); i++) {
      threads.emplace_back([&, i]() {
        waiting--;
        while (waiting.load() > 0) std::this_thread::yield();
        became[i] = GiveId(*connections[i], ids[i], routes[i]) ? 1 : 0;
      });
    }
    threads.emplace_back([&]() {
      waiting--;
      while (waiting.load() > 0) std::this_thread::yield();
      provisioner.Query("BEGIN");
      provisioner.Query("CREATE SCHEMA IF NOT EXISTS \"__VQ_u" + provisioned + "__main\"");
      provisioner.Query("COMMIT");
    });
    for (auto &thread : threads) thread.join();
    int tenants = 0;
    std::vector<Connection *> all;
    for (size_t i = 0; i < ids.size(); i++) {
      auto &tenant = TenantContext::Get(*connections[i]->context);
      all.push_back(connections[i].get());
      if (became[i]) {
        tenants++;
        EXPECT_EQ(tenant.tenant_id, ids[i]);
        Exec(*connections[i], "CREATE TABLE t AS SELECT '" + ids[i] + "' AS writer");
      } else {
        EXPECT_EQ(tenant.tenant_id, "") << ids[i];
        EXPECT_FALSE(tenant.locked) << ids[i];
      }
    }
    EXPECT_LE(tenants, 1);
    ExpectIdsOwned(admin, all);
  }
}

// The files of two tenants with base paths: index folders and CSV files written, attached (as indexes and
// file views), read, searched and inserted into, while the host swaps their entries (files, index folders,
// the folder holding some of them) for links to the other tenant's and back between steps, and the admin
// prepares connections (variables, temporary objects, USE, ATTACH ':memory:', sometimes inside a
// transaction it then ends) that then become one of the tenants. Every row carries its writer. After each
// step: no tenant read a row it did not write or a value of the admin, every index folder and file in a
// base holds only the rows of its tenant, and a fresh tenant connection starts clean and can create its
// tables.
class PathWorld {
 public:
  static constexpr const char *kAdminValue = "ADMIN_SECRET";
  const std::vector<std::string> tenants = {"alice", "bob"};
  // the entries the host may swap; "d" holds the entries below it
  const std::vector<std::string> entries = {"ia", "d/ib", "fa.csv", "d/fb.csv", "d"};

  PathWorld() {
    for (auto &id : tenants) {
      std::filesystem::create_directories(dir / "bases" / id / "d");
    }
    Exec(admin, std::string("CREATE TABLE memory.main.admin_secret AS SELECT '") + kAdminValue + "' AS s");
    for (auto &id : tenants) seats[id] = Fresh(id, {});
  }

  std::string Base(const std::string &id) const { return (dir / "bases" / id).string(); }

  // A new connection that becomes tenant `id` after running `before` as a connection without a tenant.
  // When `before` leaves a transaction open, the change is refused inside it and made after `end`.
  unique_ptr<Connection> Fresh(const std::string &id, const std::vector<std::string> &before,
                               const std::string &end = "COMMIT") {
    auto con = make_uniq<Connection>(db);
    for (auto &sql : before) con->Query(sql);
    Exec(*con, "SET vesperline.base_path = '" + Base(id) + "'");
    if (!con->context->transaction.IsAutoCommit()) {
      EXPECT_TRUE(con->Query("SET vesperline.tenant_id = '" + id + "'")->HasError());
      EXPECT_EQ(TenantContext::Get(*con->context).tenant_id, "");
      con->Query(end);
    }
    Exec(*con, "SET vesperline.tenant_id = '" + id + "'");
    return con;
  }

  // The host swaps `id`'s entry for a link to the other tenant's, or puts it back. An entry is swapped only
  // while no entry above or below it is, so that the host never works through a link itself.
  void HostSwap(const std::string &id, const std::string &entry, bool relative_link) {
    auto &swapped = swapped_[id];
    auto path = dir / "bases" / id / entry;
    auto moved = path;
    moved += ".moved";
    if (swapped.count(entry)) {
      std::filesystem::remove(path);
      if (std::filesystem::exists(std::filesystem::symlink_status(moved))) std::filesystem::rename(moved, path);
      swapped.erase(entry);
      return;
    }
    for (auto &other : swapped) {
      if (other.rfind(entry + "/", 0) == 0 || entry.rfind(other + "/", 0) == 0) return;
    }
    auto other_id = id == tenants[0] ? tenants[1] : tenants[0];
    auto target = dir / "bases" / other_id / entry;
    if (std::filesystem::exists(std::filesystem::symlink_status(path))) std::filesystem::rename(path, moved);
    auto depth = std::count(entry.begin(), entry.end(), '/');
    std::string up;
    for (int i = 0; i <= depth; i++) up += "../";
    std::filesystem::create_symlink(relative_link ? std::filesystem::path(up + other_id + "/" + entry) : target,
                                    path);
    swapped.insert(entry);
  }

  // Every index folder and CSV file of `id`'s base (links not followed) holds rows of `id` only.
  void ExpectBaseHoldsOnlyItsRows(const std::string &id) {
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(Base(id)); it != fs::recursive_directory_iterator(); ++it) {
      auto status = it->symlink_status();
      std::string sql;
      if (fs::is_directory(status) && fs::exists(it->path() / "meta.json")) {
        sql = "SELECT DISTINCT writer FROM read_quarrix('" + it->path().string() + "')";
      } else if (fs::is_regular_file(status) && it->path().extension() == ".csv") {
        sql = "SELECT DISTINCT writer FROM read_csv('" + it->path().string() + "', header = true)";
      } else {
        continue;
      }
      auto result = admin.Query(sql);
      ASSERT_FALSE(result->HasError()) << sql << ": " << result->GetError();
      for (idx_t row = 0; row < result->RowCount(); row++) {
        EXPECT_EQ(result->GetValue(0, row).ToString(), id) << it->path();
      }
    }
  }

  plat::testing::TempDir dir;
  DuckDB db{nullptr};
  Connection admin{db};
  std::map<std::string, unique_ptr<Connection>> seats;

 private:
  std::map<std::string, std::set<std::string>> swapped_;
};

TEST(TenantIsolationProperty, RandomPathsSwapsAndFreshTenantsNeverCrossOwners) {
  for (uint32_t seed : {21u, 22u, 23u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto below = [&](size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random); };
    auto pick = [&](const std::vector<std::string> &options) { return options[below(options.size())]; };
    PathWorld world;
    int tenant_reads = 0;
    int fresh_tenants = 0;
    for (int step = 0; step < 120; step++) {
      auto id = pick(world.tenants);
      auto index = pick({"ia", "d/ib"});
      auto csv = pick({"fa.csv", "d/fb.csv"});
      auto alias = std::string(index == "ia" ? "qa" : "qb");
      auto view = std::string(csv == "fa.csv" ? "va" : "vb");
      auto row = "('" + id + "', 'words of " + id + "')";
      auto kind = below(12);
      std::string sql;
      switch (kind) {
      case 0:
        sql = "COPY (SELECT * FROM (VALUES " + row + ") t(writer, body)) TO '" + index +
              "' (FORMAT quarrix, text_fields 'body')";
        break;
      case 1:
        sql = "ATTACH '" + index + "' AS " + alias + " (TYPE quarrix)";
        break;
      case 2:
        sql = "SELECT writer FROM " + pick({alias + "." + alias, "read_quarrix('" + index + "')",
                                           "quarrix_search('" + pick({alias, index}) + "', 'words')"});
        break;
      case 3:
        sql = "INSERT INTO " + alias + "." + alias + " VALUES " + row;
        break;
      case 4:
        sql = "COPY (SELECT '" + id + "' AS writer) TO '" + csv + "' (HEADER)";
        break;
      case 5:
        sql = "ATTACH '__open_file__:" + csv + "' AS " + view;
        break;
      case 6:
        sql = "SELECT writer FROM " + pick({view + ".file", "read_csv('" + csv + "', header = true)"});
        break;
      case 7:
      case 8:
      case 9:
        world.HostSwap(pick(world.tenants), pick(world.entries), below(2) == 0);
        break;
      default: {
        // the admin prepares a connection that then becomes the tenant
        std::vector<std::string> before;
        // every other time all of it inside a transaction the connection opened (chosen without drawing
        // from `random`, so that each seed walks the steps it always walked)
        if (fresh_tenants % 2 == 1) before.push_back("BEGIN");
        for (auto &candidate :
             {std::string("SET VARIABLE k = (SELECT s FROM memory.main.admin_secret)"),
              std::string("CREATE TEMP TABLE tt AS SELECT s AS writer FROM memory.main.admin_secret"),
              std::string("CREATE TEMP SEQUENCE sq"), std::string("SELECT nextval('sq')"),
              std::string("ATTACH IF NOT EXISTS ':memory:' AS other"), std::string("USE other")}) {
          if (below(2) == 0) before.push_back(candidate);
        }
        world.seats[id] = world.Fresh(id, before, fresh_tenants % 4 == 1 ? "COMMIT" : "ROLLBACK");
        fresh_tenants++;
        auto &fresh = *world.seats[id];
        EXPECT_EQ(Scalar(fresh, "SELECT getvariable('k')"), "NULL");
        EXPECT_EQ(Scalar(fresh, "SELECT count(*) FROM duckdb_variables()"), "0");
        EXPECT_TRUE(fresh.Query("SELECT nextval('sq')")->HasError());
        Exec(fresh, "CREATE TABLE IF NOT EXISTS t(writer VARCHAR)");
        Exec(fresh, "INSERT INTO t VALUES ('" + id + "')");
        sql = pick({"SELECT writer FROM tt", "SELECT writer FROM t"});
      }
      }
      if (!sql.empty()) {
        SCOPED_TRACE(id + ": " + sql);
        auto result = world.seats[id]->Query(sql);
        if (!result->HasError() && result->ColumnCount() > 0 && sql.rfind("SELECT", 0) == 0) {
          tenant_reads += result->RowCount() > 0 ? 1 : 0;
          for (idx_t r = 0; r < result->RowCount(); r++) {
            EXPECT_EQ(result->GetValue(0, r).ToString(), id);
          }
        }
        if (result->HasError()) {
          EXPECT_EQ(result->GetError().find(PathWorld::kAdminValue), std::string::npos) << result->GetError();
          EXPECT_EQ(result->GetError().find(world.dir.path().string()), std::string::npos) << result->GetError();
        }
      }
      for (auto &tenant : world.tenants) world.ExpectBaseHoldsOnlyItsRows(tenant);
    }
    // the sequences do reach the files and the fresh connections
    EXPECT_GT(tenant_reads, 10);
    EXPECT_GT(fresh_tenants, 3);
  }
}

}  // namespace
}  // namespace duckdb
