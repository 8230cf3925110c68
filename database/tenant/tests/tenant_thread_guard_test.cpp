// The thread-local current tenant: guards, query entries and the scheduler's worker threads.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "duckdb.hpp"
#include "duckdb/function/table_function.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"
#include "duckdb/parser/parsed_data/create_table_function_info.hpp"
#include "tenant_test_support.hpp"

namespace duckdb {
namespace {

using tenant_test::MakeTenant;
using tenant_test::Exec;

// Builds a context with nothing but an id. The guard tests compare addresses, so the object has to
// outlive the guards that point to it.
TenantContext Tenant(const std::string &id) {
  TenantContext tenant;
  tenant.tenant_id = id;
  return tenant;
}

TEST(TenantThreadGuard, NestingExceptionsAndInstances) {
  DuckDB a(nullptr);
  DuckDB b(nullptr);
  auto &db_a = *a.instance;
  auto &db_b = *b.instance;
  auto first = Tenant("first");
  auto second = Tenant("second");
  TenantContext none;

  EXPECT_EQ(TenantThreadGuard::CurrentTenant(db_a), nullptr);
  EXPECT_FALSE(TenantThreadGuard::IsTenantThread(db_a));
  {
    // The guard ties the tenant to one database instance: `db_a` reports it, while `db_b` on the
    // same thread reports none.
    TenantThreadGuard outer(&db_a, &first);
    EXPECT_EQ(TenantThreadGuard::CurrentTenant(db_a), &first);
    EXPECT_TRUE(TenantThreadGuard::IsTenantThread(db_a));
    EXPECT_EQ(TenantThreadGuard::CurrentTenant(db_b), nullptr);
    EXPECT_FALSE(TenantThreadGuard::IsTenantThread(db_b));
    {
      // a connection without a tenant leaves the current tenant as it is
      TenantThreadGuard plain(&db_a, &none);
      EXPECT_EQ(TenantThreadGuard::CurrentTenant(db_a), &first);
      TenantThreadGuard null_tenant(&db_a, nullptr);
      EXPECT_EQ(TenantThreadGuard::CurrentTenant(db_a), &first);
    }
    try {
      // A thread holds one pair of instance and tenant, not one per database. While this guard is
      // active, `db_a` therefore has no current tenant, though `outer` is still in scope.
      TenantThreadGuard inner(&db_b, &second);
      EXPECT_EQ(TenantThreadGuard::CurrentTenant(db_b), &second);
      EXPECT_EQ(TenantThreadGuard::CurrentTenant(db_a), nullptr);
      // Leaving by exception runs the destructor of `inner`, which has to put back the pair of
      // `outer` and not just clear it.
      throw std::runtime_error("unwind");
    } catch (std::runtime_error &) {
    }
    EXPECT_EQ(TenantThreadGuard::CurrentTenant(db_a), &first);
    EXPECT_EQ(TenantThreadGuard::CurrentTenant(db_b), nullptr);
  }
  EXPECT_EQ(TenantThreadGuard::CurrentTenant(db_a), nullptr);
  // another thread never sees this thread's tenant
  TenantThreadGuard again(&db_a, &first);
  // Starts out non-null, so a null afterwards shows that the other thread really ran and found no
  // tenant.
  TenantContext *seen = &first;
  // The join comes before `seen` is read, so the two threads do not touch it at the same time.
  std::thread([&] { seen = TenantThreadGuard::CurrentTenant(db_a); }).join();
  EXPECT_EQ(seen, nullptr);
}

TEST(TenantThreadGuard, QueryEntriesRestoreThePair) {
  DuckDB db(nullptr);
  Connection con(db);
  MakeTenant(con, "acme");
  Exec(con, "SELECT 42");
  EXPECT_EQ(TenantThreadGuard::CurrentTenant(*db.instance), nullptr);
  // A statement that fails must restore the thread just like one that succeeds.
  EXPECT_TRUE(con.Query("SELECT * FROM missing_table")->HasError());
  EXPECT_EQ(TenantThreadGuard::CurrentTenant(*db.instance), nullptr);
  auto prepared = con.Prepare("SELECT $1::INTEGER");
  prepared->Execute(1);
  auto streamed = con.SendQuery("SELECT * FROM range(10000)");
  // Draining a streamed result does query work on the calling thread after SendQuery has returned,
  // so these fetches must restore the pair as well.
  while (auto chunk = streamed->Fetch()) {
  }
  EXPECT_EQ(TenantThreadGuard::CurrentTenant(*db.instance), nullptr);
}

// A table function that records, for every call, the thread and the tenant it sees.
struct Record {
  std::thread::id thread;
  std::string tenant;
  // The label of the query that was running, from which the expected tenant is worked out later.
  std::string query;
};
// Guards `records`, which several scan threads append to. `current_query` has no lock: the test
// thread writes it only between queries, when no scan is running.
std::mutex records_lock;
std::vector<Record> records;
std::string current_query;

struct RecordingState : public GlobalTableFunctionState {
  // Shared by all threads of one scan, so the 256 rows are split among them in whatever way they
  // arrive.
  std::atomic<int> remaining{256};
  // Allows the scan to run on several threads. Without it the test could not expect more than one
  // thread id.
  idx_t MaxThreads() const override { return 8; }
};

unique_ptr<FunctionData> RecordingBind(ClientContext &, TableFunctionBindInput &, vector<LogicalType> &types,
                                       vector<string> &names) {
  types.push_back(LogicalType::INTEGER);
  names.push_back("i");
  return nullptr;
}

unique_ptr<GlobalTableFunctionState> RecordingInit(ClientContext &, TableFunctionInitInput &) {
  return make_uniq<RecordingState>();
}

unique_ptr<LocalTableFunctionState> RecordingLocalInit(ExecutionContext &, TableFunctionInitInput &,
                                                       GlobalTableFunctionState *) {
  return make_uniq<LocalTableFunctionState>();
}

void RecordingScan(ClientContext &context, TableFunctionInput &input, DataChunk &output) {
  auto &state = input.global_state->Cast<RecordingState>();
  // fetch_sub returns the value before the subtraction: the call that sees 1 is the 256th and
  // still yields a row, the next sees 0 and ends its thread's scan. Several threads may finish
  // this way and push the counter below zero, hence `<=`.
  if (state.remaining.fetch_sub(1) <= 0) {
    output.SetCardinality(0);
    return;
  }
  // Read on the thread that runs the scan, which may be a worker and not the caller of Query.
  auto tenant = TenantThreadGuard::CurrentTenant(*context.db);
  {
    std::lock_guard<std::mutex> guard(records_lock);
    records.push_back({std::this_thread::get_id(), tenant ? tenant->tenant_id : "", current_query});
  }
  // Slows each call so that one thread does not use up all rows before others join: 256 calls
  // sleep about 51 ms in total.
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  output.SetValue(0, 0, Value::INTEGER(1));
  // One row per call makes the number of records equal the number of rows.
  output.SetCardinality(1);
}

TEST(TenantThreadGuard, WorkersCarryTheTenantOfTheirTask) {
  DuckDB db(nullptr);
  Connection admin(db);
  Exec(admin, "SET threads = 8");
  TableFunction function("record_tenant", {}, RecordingScan, RecordingBind, RecordingInit, RecordingLocalInit);
  CreateTableFunctionInfo info(function);
  admin.context->RegisterFunction(info);

  Connection a(db);
  Connection b(db);
  MakeTenant(a, "a");
  MakeTenant(b, "b");
  // The order switches from a tenant to none, to another tenant and back on the same database, so
  // a tenant left behind on a worker would show up in the next query's records.
  struct Step {
    Connection *con;
    std::string tenant;
  } steps[] = {{&a, "a"}, {&admin, ""}, {&b, "b"}, {&a, "a"}};
  for (auto &step : steps) {
    current_query = step.tenant.empty() ? "<admin>" : step.tenant;
    auto result = step.con->Query("SELECT count(*) FROM record_tenant()");
    ASSERT_FALSE(result->HasError()) << result->GetError();
  }
  std::set<std::thread::id> threads;
  // Read without the lock, since each Query has returned and its scans are done.
  for (auto &record : records) {
    auto expected = record.query == "<admin>" ? "" : record.query;
    EXPECT_EQ(record.tenant, expected);
    threads.insert(record.thread);
  }
  // Four queries of 256 rows give 1024 records. A lost or doubled call changes the sum.
  EXPECT_EQ(records.size(), 4u * 256u);
  // With a single thread the test would say nothing about workers, so at least two must have taken
  // part.
  EXPECT_GT(threads.size(), 1u);
}

}  // namespace
}  // namespace duckdb
