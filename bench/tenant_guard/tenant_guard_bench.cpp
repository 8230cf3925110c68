// Queries per second of a simple mix on 1 and 8 connections, with and without a tenant id, in one run.
// The tenant connections pay for the thread guard, the query start and end steps, the metrics and the
// name mapping: schema names looked up in the default database and a database attached under an alias.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "duckdb.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Mix {
  duckdb::unique_ptr<duckdb::PreparedStatement> prepared;
  std::string attached;  // "SELECT ... FROM <the connection's attached database>"
};

// One round of the mix; returns the number of queries run.
int RunMix(duckdb::Connection &con, Mix &mix, int round) {
  con.Query("SELECT 1");
  con.Query("SELECT v FROM facts WHERE id = " + std::to_string((round * 7919) % 1000000));
  con.Query("SELECT sum(v) FROM facts WHERE id < 100000");
  mix.prepared->Execute(static_cast<int32_t>(round % 1000000));
  con.Query("SELECT count(*) FROM facts WHERE v % 7 = 3");
  con.Query("SELECT v FROM memory.main.facts WHERE id = " + std::to_string((round * 104729) % 1000000));
  con.Query(mix.attached);
  return 7;
}

// Each measurement gets a database of its own, so neither side inherits the other's catalog or memory.
double Measure(int connections, bool tenant, double seconds) {
  duckdb::DuckDB db(nullptr);
  duckdb::Connection setup(db);
  setup.Query("CREATE TABLE facts AS SELECT i AS id, (i * 31) % 1000 AS v FROM range(1000000) t(i)");
  setup.Query("CREATE INDEX facts_id ON facts(id)");
  std::vector<std::unique_ptr<duckdb::Connection>> cons;
  std::vector<Mix> mixes(connections);
  for (int i = 0; i < connections; i++) {
    cons.push_back(std::make_unique<duckdb::Connection>(db));
    if (tenant) cons.back()->Query("SET vesperline.tenant_id = 'bench" + std::to_string(i % 4) + "'");
  }
  if (tenant) {
    // each tenant reads the same data from its own main schema
    for (int t = 0; t < std::min(connections, 4); t++) {
      auto schema = "__VQ_ubench" + std::to_string(t) + "__main";
      setup.Query("CREATE TABLE " + schema + ".facts AS SELECT * FROM main.facts");
      setup.Query("CREATE INDEX facts_id ON " + schema + ".facts(id)");
    }
  }
  for (int i = 0; i < connections; i++) {
    // a tenant reaches its database by the alias; the engine stores it under the tenant's prefix
    auto alias = "scratch" + std::to_string(i);
    cons[i]->Query("ATTACH ':memory:' AS " + alias);
    cons[i]->Query("CREATE TABLE " + alias + ".t AS SELECT 1 AS i");
    mixes[i].attached = "SELECT i FROM " + alias + ".t";
    mixes[i].prepared = cons[i]->Prepare("SELECT v FROM facts WHERE id = $1");
    auto check = cons[i]->Query("SELECT count(*) FROM facts");
    auto attached = cons[i]->Query(mixes[i].attached);
    if (attached->HasError()) check = std::move(attached);
    if (check->HasError() || mixes[i].prepared->HasError()) {
      std::fprintf(stderr, "mix setup failed: %s\n", check->HasError() ? check->GetError().c_str() : "prepare");
      std::exit(1);
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < connections; i++) {
    threads.emplace_back([&, i] {
      long done = 0;
      for (int round = 0; !stop.load(std::memory_order_relaxed); round++) done += RunMix(*cons[i], mixes[i], round);
      total += done;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto &t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total.load()) / elapsed;
}

// Milliseconds of one statement, the best of `repeats`.
double BestMs(duckdb::Connection &con, const std::string &sql, int repeats) {
  double best = 1e300;
  for (int r = 0; r < repeats; r++) {
    auto start = Clock::now();
    auto result = con.Query(sql);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (result->HasError()) {
      std::fprintf(stderr, "%s: %s\n", sql.c_str(), result->GetError().c_str());
      std::exit(1);
    }
    best = std::min(best, ms);
  }
  return best;
}

// A glob and a read of many small files under a base path, by a tenant (relative names mapped under the
// base, each path resolved through links) and by a plain connection (absolute names).
void MeasureFiles(int files, int repeats) {
  auto dir = std::filesystem::temp_directory_path() / ("vl-bench-files-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (int i = 0; i < files; i++) {
    std::ofstream(dir / ("f" + std::to_string(i) + ".csv")) << "i\n1\n";
  }
  duckdb::DuckDB db(nullptr);
  duckdb::Connection plain(db);
  duckdb::Connection tenant(db);
  tenant.Query("SET vesperline.base_path = '" + dir.string() + "'");
  tenant.Query("SET vesperline.tenant_id = 'bench'");
  auto absolute = dir.string() + "/*.csv";
  struct Case {
    const char *what;
    std::string plain_sql, tenant_sql;
  };
  const Case cases[] = {
      {"glob", "SELECT count(*) FROM glob('" + absolute + "')", "SELECT count(*) FROM glob('*.csv')"},
      {"read", "SELECT sum(i) FROM read_csv('" + absolute + "')", "SELECT sum(i) FROM read_csv('*.csv')"},
  };
  std::printf("\n%d files     no-tenant ms  tenant ms  per path us\n", files);
  for (auto &c : cases) {
    double plain_ms = BestMs(plain, c.plain_sql, repeats);
    double tenant_ms = BestMs(tenant, c.tenant_sql, repeats);
    std::printf("%-12s  %12.1f  %9.1f  %11.2f\n", c.what, plain_ms, tenant_ms, 1000.0 * (tenant_ms - plain_ms) / files);
  }
  std::filesystem::remove_all(dir);
}

// duckdb_tables() over many schemas: a tenant's listing passes every schema through the tenant filter.
void MeasureTables(int schemas, int repeats) {
  duckdb::DuckDB db(nullptr);
  duckdb::Connection plain(db);
  duckdb::Connection tenant(db);
  tenant.Query("SET vesperline.tenant_id = 'bench'");
  for (int i = 0; i < schemas; i++) {
    auto name = "s" + std::to_string(i);
    plain.Query("CREATE SCHEMA " + name + "; CREATE TABLE " + name + ".t(i INTEGER)");
    tenant.Query("CREATE SCHEMA " + name + "; CREATE TABLE " + name + ".t(i INTEGER)");
  }
  const std::string sql = "SELECT count(*) FROM duckdb_tables()";
  double plain_ms = BestMs(plain, sql, repeats);
  double tenant_ms = BestMs(tenant, sql, repeats);
  std::printf("\nduckdb_tables() over %d + %d schemas: no-tenant %.2f ms, tenant %.2f ms\n", schemas, schemas,
              plain_ms, tenant_ms);
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  int files = argc > 3 ? std::atoi(argv[3]) : 10000;
  std::printf("connections  no-tenant q/s  tenant q/s  overhead\n");
  for (int connections : {1, 8}) {
    // alternate the two so that drift in machine load falls on both
    double plain = 0, tenant = 0;
    for (int r = 0; r < repeats; r++) {
      if (r % 2 == 0) {
        plain += Measure(connections, false, seconds);
        tenant += Measure(connections, true, seconds);
      } else {
        tenant += Measure(connections, true, seconds);
        plain += Measure(connections, false, seconds);
      }
    }
    plain /= repeats;
    tenant /= repeats;
    std::printf("%11d  %13.0f  %10.0f  %+7.2f%%\n", connections, plain, tenant, 100.0 * (plain - tenant) / plain);
  }
  MeasureTables(1000, repeats);
  if (files > 0) MeasureFiles(files, repeats);
  return 0;
}
