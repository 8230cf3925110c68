// Per-tenant metrics: counting, binding, the admin-only table function and its chunks.

#include <gtest/gtest.h>

#include <thread>

#include "duckdb.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tenant_test_support.hpp"

namespace duckdb {
namespace {

using tenant_test::MakeTenant;
using tenant_test::Exec;
using tenant_test::Try;

// Looks up the live record of exactly this id and creates it when absent, so a mere lookup can add
// a row to duckdb_tenant_metrics(). The caller gets a bare reference, so `db` must outlive it.
TenantMetrics &Record(DuckDB &db, const std::string &id) {
  return *db.instance->GetTenantResourceRegistry().GetOrCreate(id);
}

TEST(TenantMetrics, EmptyRegistryAndSeparateCaseRecords) {
  DuckDB db(nullptr);
  Connection admin(db);
  // The admin connection is already open here, so zero rows also shows that a connection without a
  // tenant gets no record.
  EXPECT_EQ(Exec(admin, "SELECT * FROM duckdb_tenant_metrics()")->RowCount(), 0u);

  Connection upper(db);
  MakeTenant(upper, "Acme");
  // records are keyed by the exact id (a connection of "acme" is refused here: the names would be Acme's)
  EXPECT_NE(&Record(db, "Acme"), &Record(db, "acme"));
  // The "acme" row exists only because the lookup above created it. Uppercase letters sort before
  // lowercase ones, which puts "Acme" in row 0.
  auto result = Exec(admin, "SELECT tenant_id, total_connections FROM duckdb_tenant_metrics() ORDER BY tenant_id");
  ASSERT_EQ(result->RowCount(), 2u);
  EXPECT_EQ(result->GetValue(0, 0).ToString(), "Acme");
  EXPECT_EQ(result->GetValue(0, 1).ToString(), "acme");
}

TEST(TenantMetrics, ConnectionsAndQueriesAreCounted) {
  DuckDB db(nullptr);
  {
    Connection first(db);
    MakeTenant(first, "acme");
    {
      // The inner scope closes this connection before the figures are read: active falls from 2
      // back to 1, while the peak and the total stay at 2.
      Connection second(db);
      MakeTenant(second, "acme");
    }
    auto &record = Record(db, "acme");
    EXPECT_EQ(record.active_connections.load(), 1);
    EXPECT_EQ(record.peak_connections.load(), 2);
    EXPECT_EQ(record.total_connections.load(), 2);
    // the statement that sets the id is not counted, the one after it is (MakeTenant ran one each)
    EXPECT_EQ(record.total_queries.load(), 2);
    // three statements in one text are three queries
    Exec(first, "SELECT 1; SELECT 2; SELECT 3");
    // 2 + 3 = 5. The three statements run one after another, so the peak of queries running at
    // once stays 1.
    EXPECT_EQ(record.total_queries.load(), 5);
    EXPECT_EQ(record.active_queries.load(), 0);
    EXPECT_EQ(record.peak_queries.load(), 1);
  }
  // Looked up again after the last connection of "acme" closed: the record belongs to the
  // registry, not to a connection, so its totals survive.
  auto &record = Record(db, "acme");
  EXPECT_EQ(record.active_connections.load(), 0);

  // a connection that never had a tenant changes nothing when it closes
  { Connection plain(db); }
  EXPECT_EQ(record.total_connections.load(), 2);
}

TEST(TenantMetrics, ConcurrentQueriesOfTwoTenantsAddUpExactly) {
  DuckDB db(nullptr);
  constexpr int kConnections = 4;
  constexpr int kQueries = 200;
  std::vector<std::thread> threads;
  for (auto tenant : {"a", "b"}) {
    for (int i = 0; i < kConnections; i++) {
      // `tenant` is captured by value because the loop variable changes while threads run; `db`
      // can be a reference because all threads are joined before it goes away.
      threads.emplace_back([&db, tenant] {
        Connection con(db);
        // Setting the id is not counted, so each connection adds exactly its 200 queries and each
        // tenant ends at 4 * 200 = 800.
        con.Query(std::string("SET vesperline.tenant_id = '") + tenant + "'");
        for (int q = 0; q < kQueries; q++) {
          con.Query("SELECT sum(i) FROM range(100) t(i)");
        }
      });
    }
  }
  // Each connection is destroyed inside its own thread, so after the joins both active figures
  // must be back at 0.
  for (auto &thread : threads) thread.join();
  Connection admin(db);
  auto result = Exec(admin,
                    "SELECT tenant_id, total_queries, active_queries, total_connections, active_connections "
                    "FROM duckdb_tenant_metrics() ORDER BY tenant_id");
  ASSERT_EQ(result->RowCount(), 2u);
  for (idx_t row = 0; row < 2; row++) {
    EXPECT_EQ(result->GetValue(1, row).GetValue<int64_t>(), kConnections * kQueries);
    EXPECT_EQ(result->GetValue(2, row).GetValue<int32_t>(), 0);
    EXPECT_EQ(result->GetValue(3, row).GetValue<int64_t>(), kConnections);
    EXPECT_EQ(result->GetValue(4, row).GetValue<int32_t>(), 0);
  }
}

// Drives a record directly, without a database. Three starts come before the first end, which
// makes the peak 3, and the three ends bring the active count back to 0.
TEST(TenantMetrics, QueryEndFigures) {
  TenantMetrics record;
  record.OnQueryStart();
  record.OnQueryStart();
  record.OnQueryStart();
  EXPECT_EQ(record.peak_queries.load(), 3);
  // A negative byte count adds nothing: the written total below is 0 + 20 + 0 = 20, where adding
  // -5 would give 15.
  record.OnQueryEnd(0, 0, -5, 0, 0, 0);
  EXPECT_EQ(record.total_query_time_ms.load(), 0);
  EXPECT_EQ(record.longest_query_ms.load(), 0);
  EXPECT_GT(record.last_activity_ms.load(), 0);
  record.OnQueryEnd(7, 10, 20, 300, 1, 2);
  record.OnQueryEnd(3, 10, 0, 100, 0, 0);
  EXPECT_EQ(record.active_queries.load(), 0);
  EXPECT_EQ(record.peak_queries.load(), 3);
  EXPECT_EQ(record.total_queries.load(), 3);
  // Time is summed (0 + 7 + 3) while the longest query keeps the maximum, 7. Memory is kept both
  // ways: peak 300, total 300 + 100 = 400.
  EXPECT_EQ(record.total_query_time_ms.load(), 10);
  EXPECT_EQ(record.longest_query_ms.load(), 7);
  EXPECT_EQ(record.total_bytes_read.load(), 20);
  EXPECT_EQ(record.total_bytes_written.load(), 20);
  EXPECT_EQ(record.peak_memory_bytes.load(), 300);
  EXPECT_EQ(record.total_memory_bytes.load(), 400);
  EXPECT_EQ(record.network_bytes_read.load(), 1);
  EXPECT_EQ(record.network_bytes_written.load(), 2);
  EXPECT_EQ(record.LastActivityTicks(), record.last_activity_ms.load() * 10000);
}

TEST(TenantMetrics, BytesOnlyWhileProfiling) {
  plat::testing::TempDir dir;
  std::string rows = "i\n";
  for (int i = 0; i < 1000; i++) rows += std::to_string(i) + "\n";
  dir.write("rows.csv", rows);
  DuckDB db(nullptr);
  Connection con(db);
  // a tenant reads local files only under its base path
  Exec(con, "SET vesperline.base_path = '" + dir.path().string() + "'");
  MakeTenant(con, "acme");
  auto &record = Record(db, "acme");
  Exec(con, "SELECT sum(i) FROM read_csv('rows.csv')");
  // Still 0 after a real file read, so the growth checked further down can come only from the
  // profiled run.
  EXPECT_EQ(record.total_bytes_read.load(), 0);
  // Turns profiling on without printing a profile.
  Exec(con, "SET enable_profiling = 'no_output'");
  Exec(con, "SELECT sum(i) FROM read_csv('rows.csv')");
  EXPECT_GT(record.total_bytes_read.load(), 0);
  // A local file counts towards bytes read but not towards network bytes.
  EXPECT_EQ(record.network_bytes_read.load(), 0);
}

TEST(TenantMetrics, ScanReturnsFullChunksThenTheRest) {
  DuckDB db(nullptr);
  auto &registry = db.instance->GetTenantResourceRegistry();
  // One record more than the 2048 rows a full chunk holds, so the scan has to resume for a last
  // chunk of one row. The records are made directly in the registry, with no connections.
  for (int i = 0; i < 2049; i++) registry.GetOrCreate("t" + std::to_string(i));
  Connection admin(db);
  // The result is fetched chunk by chunk because the test checks where the scan splits its rows,
  // not just how many there are.
  auto result = admin.SendQuery("SELECT tenant_id, metrics_since, last_activity_at FROM duckdb_tenant_metrics()");
  ASSERT_FALSE(result->HasError()) << result->GetError();
  std::vector<idx_t> sizes;
  while (auto chunk = result->Fetch()) {
    // The end may show as a null chunk or an empty one; stopping here keeps a 0 out of `sizes`.
    if (chunk->size() == 0) break;
    sizes.push_back(chunk->size());
    // last activity is a whole number of milliseconds
    auto last = chunk->GetValue(2, 0).GetValue<timestamp_t>();
    EXPECT_EQ(Timestamp::GetEpochMicroSeconds(last) % 1000, 0);
  }
  EXPECT_EQ(sizes, (std::vector<idx_t>{2048, 1}));
}

TEST(TenantMetrics, OnlyAdminReadsTheTable) {
  DuckDB db(nullptr);
  for (auto id : {"acme", "x"}) {
    Connection con(db);
    MakeTenant(con, id);
    // Try hands back the error's type and message instead of failing the test, so both can be
    // compared. The message is matched in full, so rewording it breaks this test.
    auto outcome = Try(con, "SELECT * FROM duckdb_tenant_metrics()");
    EXPECT_EQ(outcome.type, ExceptionType::PERMISSION);
    EXPECT_EQ(outcome.message, "Only admin can view tenant metrics (duckdb_tenant_metrics)");
  }
}

}  // namespace
}  // namespace duckdb
