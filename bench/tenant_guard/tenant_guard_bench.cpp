// Queries per second of a simple mix on 1 and 8 connections, with and without a tenant id, in one run.
// The tenant connections pay for the thread guard, the query start and end steps and the metrics.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "duckdb.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Mix {
  duckdb::unique_ptr<duckdb::PreparedStatement> prepared;
};

// One round of the mix; returns the number of queries run.
int RunMix(duckdb::Connection &con, Mix &mix, int round) {
  con.Query("SELECT 1");
  con.Query("SELECT v FROM facts WHERE id = " + std::to_string((round * 7919) % 1000000));
  con.Query("SELECT sum(v) FROM facts WHERE id < 100000");
  mix.prepared->Execute(static_cast<int32_t>(round % 1000000));
  con.Query("SELECT count(*) FROM facts WHERE v % 7 = 3");
  return 5;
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
    mixes[i].prepared = cons.back()->Prepare("SELECT v FROM facts WHERE id = $1");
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

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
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
  return 0;
}
