// The thread-local current tenant and the tenant steps of query start, query end and connection removal.

#include "database/tenant/tenant_names.hpp"

#include "duckdb/main/client_config.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/query_profiler.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"

namespace duckdb {

namespace {

struct CurrentTenantPair {
	DatabaseInstance *owner;
	TenantContext *tenant;
};

constinit thread_local CurrentTenantPair current_pair {nullptr, nullptr};

int64_t Figure(idx_t value) {
	return static_cast<int64_t>(value);
}

} // namespace

void TenantQueryTimer::Start() {
	start = std::chrono::steady_clock::now();
	running = true;
}

int64_t TenantQueryTimer::ElapsedMs() const {
	auto elapsed = std::chrono::steady_clock::now() - start;
	return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
}

TenantThreadGuard::TenantThreadGuard(DatabaseInstance *db, TenantContext *tenant)
    : saved_owner(current_pair.owner), saved_tenant(current_pair.tenant), installed(false) {
	if (tenant && !tenant->tenant_id.empty()) {
		current_pair.owner = db;
		current_pair.tenant = tenant;
		installed = true;
	}
}

TenantThreadGuard::TenantThreadGuard(ClientContext &context)
    : TenantThreadGuard(context.db.get(), context.client_data ? &context.client_data->tenant_context : nullptr) {
}

TenantThreadGuard::~TenantThreadGuard() {
	if (installed) {
		current_pair.owner = saved_owner;
		current_pair.tenant = saved_tenant;
	}
}

TenantContext *TenantThreadGuard::CurrentTenant(const DatabaseInstance &db) {
	return current_pair.owner == &db ? current_pair.tenant : nullptr;
}

bool TenantThreadGuard::IsTenantThread(const DatabaseInstance &db) {
	return current_pair.owner == &db && current_pair.tenant && !current_pair.tenant->tenant_id.empty();
}

void TenantOnQueryBegin(ClientContext &context) {
	auto &tenant = TenantContext::Get(context);
	if (!tenant.HasTenant()) {
		return;
	}
	KeepTenantOutputClosed(context);
	if (!tenant.locked) {
		tenant.Lock();
	}
	if (tenant.metrics) {
		tenant.query_timer.Start();
		tenant.metrics->OnQueryStart();
	}
}

void TenantOnQueryBeginFailed(ClientContext &context) {
	auto &tenant = TenantContext::Get(context);
	if (tenant.query_timer.IsRunning() && tenant.metrics) {
		tenant.metrics->OnQueryStartFailed();
	}
	tenant.query_timer.Reset();
}

void TenantOnQueryStarted(ClientContext &context) {
	// Every route to a tenant id (ChangeTenantId) makes sure of the main schema before the id is set, and a
	// failure there refuses the id itself: no query runs with a half-made tenant, so query start has no
	// step of its own to retry, and no error of that step is met (or lost) by a later query.
	auto &client_data = ClientData::Get(context);
	if (client_data.tenant_context.HasTenant()) {
		client_data.tenant_main_schema_ready = true;
	}
}

void TenantOnQueryEnd(ClientContext &context) {
	auto &tenant = TenantContext::Get(context);
	KeepTenantOutputClosed(context);
	if (tenant.HasTenant() && tenant.query_timer.IsRunning() && tenant.metrics) {
		auto &profiler = QueryProfiler::Get(context);
		int64_t peak_memory = 0;
		try {
			peak_memory = Figure(profiler.GetPeakMemory());
		} catch (...) { // NOLINT: a figure the profiler cannot give counts as 0
		}
		tenant.metrics->OnQueryEnd(tenant.query_timer.ElapsedMs(), Figure(profiler.GetBytesRead()),
		                           Figure(profiler.GetBytesWritten()), peak_memory,
		                           Figure(profiler.GetNetworkBytesRead()), Figure(profiler.GetNetworkBytesWritten()));
	}
	tenant.query_timer.Reset();
}

void TenantOnConnectionRemoved(ClientContext &context) {
	if (!context.client_data) {
		return;
	}
	auto &tenant = context.client_data->tenant_context;
	if (tenant.metrics) {
		tenant.metrics->OnConnectionClosed();
	}
}

} // namespace duckdb
