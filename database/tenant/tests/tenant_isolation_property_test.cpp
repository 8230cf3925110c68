// Random sequences of ATTACH, USE, SET search_path, CREATE, INSERT, SELECT and DROP from two tenants and the
// admin on one database instance. Every row carries the name of the connection that wrote it. After each
// step: every table holds only rows of its owner (the tenant whose prefix its database or schema carries,
// else the admin), a tenant read only its own rows, and a tenant's step removed or changed no table of
// another owner and created none outside its own names.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "tenant_test_support.hpp"

namespace duckdb {
namespace {

using tenant_test::Exec;
using tenant_test::MakeTenant;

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

}  // namespace
}  // namespace duckdb
