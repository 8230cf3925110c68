// Per-tenant counters of a database instance and the table function that lists them.

#include "database/tenant/tenant_names.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/timestamp.hpp"
#include "duckdb/function/built_in_functions.hpp"
#include "duckdb/function/table_function.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"

#include <chrono>

namespace duckdb {

namespace {

// Keeps running counters for each tenant and shows them as rows of a table function.
// BindTenantMetrics attaches a connection to the record of its current tenant id, which the
// instance's registry creates on first use, and the query and connection hooks then update that
// record. The registry's lock guards only its map of records; the counters are atomics, changed
// and read without it. A table scan takes the record pointers once at its start and loads the
// counters while it emits rows. Each OnQueryStart needs exactly one OnQueryEnd or
// OnQueryStartFailed after it, or the active count drifts.
int64_t NowMs() {
	return std::chrono::duration_cast<std::chrono::milliseconds>(
	           std::chrono::system_clock::now().time_since_epoch())
	    .count();
}

// The division drops the remainder: 1,234 ns become 12 units.
int64_t NowTicks() {
	// 100-nanosecond units since 1970-01-01 UTC
	return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
	           .count() /
	       100;
}

// A failed exchange reloads `current`, so the loop ends either when this value is stored or when
// another thread has stored one at least as high. With a peak of 5 and a value of 7, a thread that
// gets 9 in first makes the exchange fail, and 9 stays.
template <class T>
void RaisePeak(std::atomic<T> &peak, T value) {
	T current = peak.load();
	while (current < value && !peak.compare_exchange_weak(current, value)) {
	}
}

} // namespace

// fetch_add returns the old count, so adding 1 gives the number including this query. Two starts
// racing from 0 see 1 and 2, and the peak reaches 2 even if one of them ends before the peak is
// raised.
void TenantMetrics::OnQueryStart() {
	auto now_active = active_queries.fetch_add(1) + 1;
	RaisePeak(peak_queries, now_active);
	total_queries.fetch_add(1);
}

// Takes back both counts of OnQueryStart, but a peak raised by it stays raised.
void TenantMetrics::OnQueryStartFailed() {
	active_queries.fetch_sub(1);
	total_queries.fetch_sub(1);
}

// The query itself was already counted at its start, so only its measurements are added here. Zero
// or negative amounts are skipped, which keeps the totals from shrinking; the activity time is
// stamped regardless.
void TenantMetrics::OnQueryEnd(int64_t elapsed_ms, int64_t bytes_read, int64_t bytes_written, int64_t memory_bytes,
                               int64_t net_read, int64_t net_written) {
	active_queries.fetch_sub(1);
	if (elapsed_ms > 0) {
		total_query_time_ms.fetch_add(elapsed_ms);
		RaisePeak(longest_query_ms, elapsed_ms);
	}
	if (bytes_read > 0) {
		total_bytes_read.fetch_add(bytes_read);
	}
	if (bytes_written > 0) {
		total_bytes_written.fetch_add(bytes_written);
	}
	if (memory_bytes > 0) {
		// A sum over queries, not memory in use: queries of 100 and 300 bytes give a total of 400
		// and a peak of 300.
		total_memory_bytes.fetch_add(memory_bytes);
		RaisePeak(peak_memory_bytes, memory_bytes);
	}
	if (net_read > 0) {
		network_bytes_read.fetch_add(net_read);
	}
	if (net_written > 0) {
		network_bytes_written.fetch_add(net_written);
	}
	last_activity_ms.exchange(NowMs());
}

// Balances the increment made by BindTenantMetrics, which also subtracts when a connection moves
// off a record. It must therefore run once, and only for a connection still bound to this record.
void TenantMetrics::OnConnectionClosed() {
	active_connections.fetch_sub(1);
	last_activity_ms.exchange(NowMs());
}

int64_t TenantMetrics::LastActivityTicks() const {
	// One millisecond is 10,000 units of 100 ns, so 1,500 ms become 15,000,000.
	return last_activity_ms.load() * 10000;
}

TenantResourceRegistry &TenantResourceRegistry::Get(ClientContext &context) {
	return context.db->GetTenantResourceRegistry();
}

// Search and insertion share one lock hold, so two connections bringing the same new id get the
// same record. The caller borrows the pointer; the map keeps ownership.
TenantMetrics *TenantResourceRegistry::GetOrCreate(const string &tenant_id) {
	lock_guard<mutex> guard(lock);
	auto entry = records.find(tenant_id);
	if (entry != records.end()) {
		return entry->second.get();
	}
	auto record = make_uniq<TenantMetrics>();
	record->tenant_id = tenant_id;
	record->created_ticks = NowTicks();
	record->last_activity_ms = record->created_ticks / 10000;
	// Taken before the move below, which leaves `record` null.
	auto result = record.get();
	records.emplace(tenant_id, std::move(record));
	return result;
}

// Copies pointers, not counter values, so a reader sees later updates too.
vector<TenantMetrics *> TenantResourceRegistry::Snapshot() {
	lock_guard<mutex> guard(lock);
	vector<TenantMetrics *> result;
	result.reserve(records.size());
	for (auto &entry : records) {
		result.push_back(entry.second.get());
	}
	return result;
}

unique_ptr<TenantResourceRegistry> CreateTenantResourceRegistry(DatabaseInstance &db) {
	// The tenant options only mean something per connection; given at open they would be stored globally.
	auto &variables = db.config.options.set_variables;
	for (auto name : {"vesperline.tenant_id", "vesperline.base_path"}) {
		// Only presence counts, so even an empty value is refused.
		if (variables.find(name) != variables.end()) {
			throw InvalidInputException("%s can only be configured per session", name);
		}
	}
	return make_uniq<TenantResourceRegistry>();
}

// Call it after the tenant id has changed, as Apply and Restore do. Moving from tenant A to B
// lowers A's active count and raises B's active and total counts; A's total stays.
void BindTenantMetrics(ClientContext &context) {
	auto &tenant = TenantContext::Get(context);
	TenantMetrics *record = nullptr;
	if (tenant.HasTenant()) {
		record = TenantResourceRegistry::Get(context).GetOrCreate(tenant.tenant_id);
	}
	// Also covers no tenant before and after. Without this return, setting the same id again would
	// count the connection twice in total_connections.
	if (record == tenant.metrics) {
		return;
	}
	if (tenant.metrics) {
		tenant.metrics->active_connections.fetch_sub(1);
		tenant.metrics->last_activity_ms.exchange(NowMs());
	}
	tenant.metrics = record;
	if (record) {
		auto now_active = record->active_connections.fetch_add(1) + 1;
		RaisePeak(record->peak_connections, now_active);
		record->total_connections.fetch_add(1);
		record->last_activity_ms.exchange(NowMs());
	}
}

namespace {

// The pointers are borrowed from the registry. `offset` carries the position from one scan call to
// the next and needs no lock, since DuckDB's default of one thread per scan is not overridden.
struct DuckDBTenantMetricsData : public GlobalTableFunctionState {
	~DuckDBTenantMetricsData() override = default;

	vector<TenantMetrics *> entries;
	idx_t offset = 0;
};

// Names and types must stay in the order in which the scan fills its columns, because the scan
// writes by position.
unique_ptr<FunctionData> DuckDBTenantMetricsBind(ClientContext & /*context*/, TableFunctionBindInput & /*input*/,
                                                 vector<LogicalType> &return_types, vector<string> &names) {
	auto add = [&](const char *name, const LogicalType &type) {
		names.emplace_back(name);
		return_types.emplace_back(type);
	};
	add("tenant_id", LogicalType::VARCHAR);
	add("active_connections", LogicalType::INTEGER);
	add("peak_connections", LogicalType::INTEGER);
	add("total_connections", LogicalType::BIGINT);
	add("active_queries", LogicalType::INTEGER);
	add("peak_queries", LogicalType::INTEGER);
	add("total_queries", LogicalType::BIGINT);
	add("total_query_time_ms", LogicalType::BIGINT);
	add("longest_query_ms", LogicalType::BIGINT);
	add("total_bytes_read", LogicalType::BIGINT);
	add("total_bytes_written", LogicalType::BIGINT);
	add("peak_memory_bytes", LogicalType::BIGINT);
	add("total_memory_bytes", LogicalType::BIGINT);
	add("network_bytes_read", LogicalType::BIGINT);
	add("network_bytes_written", LogicalType::BIGINT);
	add("metrics_since", LogicalType::TIMESTAMP);
	add("last_activity_at", LogicalType::TIMESTAMP);
	return nullptr;
}

unique_ptr<GlobalTableFunctionState> DuckDBTenantMetricsInit(ClientContext &context,
                                                            TableFunctionInitInput & /*input*/) {
	// A connection without a tenant id counts as admin here.
	if (TenantContext::Get(context).HasTenant()) {
		throw PermissionException("Only admin can view tenant metrics (duckdb_tenant_metrics)");
	}
	auto result = make_uniq<DuckDBTenantMetricsData>();
	result->entries = TenantResourceRegistry::Get(context).Snapshot();
	return result;
}

// Each call fills at most one vector, and an empty chunk ends the scan: 3,000 records with a
// vector size of 2,048 give 2,048, 952 and then 0 rows. Counters are loaded one by one, so a row
// may mix values from slightly different moments.
void DuckDBTenantMetricsScan(ClientContext & /*context*/, TableFunctionInput &data_p, DataChunk &output) {
	auto &data = data_p.global_state->Cast<DuckDBTenantMetricsData>();
	idx_t count = 0;
	while (data.offset < data.entries.size() && count < STANDARD_VECTOR_SIZE) {
		auto record = data.entries[data.offset++];
		if (!record) {
			continue;
		}
		idx_t column = 0;
		output.SetValue(column++, count, Value(record->tenant_id));
		output.SetValue(column++, count, Value::INTEGER(record->active_connections.load()));
		output.SetValue(column++, count, Value::INTEGER(record->peak_connections.load()));
		output.SetValue(column++, count, Value::BIGINT(record->total_connections.load()));
		output.SetValue(column++, count, Value::INTEGER(record->active_queries.load()));
		output.SetValue(column++, count, Value::INTEGER(record->peak_queries.load()));
		output.SetValue(column++, count, Value::BIGINT(record->total_queries.load()));
		output.SetValue(column++, count, Value::BIGINT(record->total_query_time_ms.load()));
		output.SetValue(column++, count, Value::BIGINT(record->longest_query_ms.load()));
		output.SetValue(column++, count, Value::BIGINT(record->total_bytes_read.load()));
		output.SetValue(column++, count, Value::BIGINT(record->total_bytes_written.load()));
		output.SetValue(column++, count, Value::BIGINT(record->peak_memory_bytes.load()));
		output.SetValue(column++, count, Value::BIGINT(record->total_memory_bytes.load()));
		output.SetValue(column++, count, Value::BIGINT(record->network_bytes_read.load()));
		output.SetValue(column++, count, Value::BIGINT(record->network_bytes_written.load()));
		// TIMESTAMP holds microseconds, ten units of 100 ns each: 15,000,000 units become
		// 1,500,000.
		output.SetValue(column++, count, Value::TIMESTAMP(timestamp_t(record->created_ticks / 10)));
		output.SetValue(column++, count, Value::TIMESTAMP(timestamp_t(record->LastActivityTicks() / 10)));
		count++;
	}
	output.SetCardinality(count);
}

} // namespace

void DuckDBTenantMetricsFunction::RegisterFunction(BuiltinFunctions &set) {
	set.AddFunction(TableFunction("duckdb_tenant_metrics", {}, DuckDBTenantMetricsScan, DuckDBTenantMetricsBind,
	                              DuckDBTenantMetricsInit));
}

} // namespace duckdb
