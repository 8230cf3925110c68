// Giving, changing or clearing a connection's tenant id as one step: every check passes and the whole
// change is made, or the connection is left exactly as it was (no id, no lock, no schema, no metrics).
// The checks that race with other connections (the letter-case rule, the main schema) run under one
// process-wide lock, so two connections can never both pass them for ids that share their names. A
// change of identity starts the connection from a clean slate: nothing the earlier identity prepared,
// made temporary, stored in variables or set up to write files acts for or shows to the next one.

#include "database/tenant/tenant_names.hpp"

#include "duckdb/catalog/catalog_search_path.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/prepared_statement_data.hpp"

#include <mutex>

namespace duckdb {

namespace {

constexpr const char *kTenantIdOption = "vesperline.tenant_id";

std::mutex &TenantIdChangeLock() {
	static std::mutex lock;
	return lock;
}

void CheckUnlocked(const TenantContext &tenant, TenantIdRoute route) {
	if (route == TenantIdRoute::SETTING) {
		tenant.CheckNotLocked();
	} else if (tenant.locked) {
		throw PermissionException("Cannot modify tenant_id - it has already been set and locked for this connection");
	}
}

// Named prepared statements of an earlier identity: no longer listed or executable, but kept alive with
// the connection, since the statement making the change may itself be one of them and still running.
class RetiredPreparedStatements : public ClientContextState {
public:
	vector<shared_ptr<PreparedStatementData>> statements;
};

void RetirePreparedStatements(ClientContext &context) {
	auto &named = ClientData::Get(context).prepared_statements;
	if (named.empty()) {
		return;
	}
	auto retired = context.registered_state->GetOrCreate<RetiredPreparedStatements>(
	    "vesperline_retired_prepared_statements");
	for (auto &entry : named) {
		retired->statements.push_back(std::move(entry.second));
	}
	named.clear();
}

// Temporary databases of earlier identities, kept alive with the connection: the statement that makes
// the change may still hold the one it replaced, and commits or rolls back into it, out of every lookup.
class RetiredTemporaryObjects : public ClientContextState {
public:
	vector<shared_ptr<AttachedDatabase>> databases;
};

// An empty temporary database, made as the connection makes its own.
shared_ptr<AttachedDatabase> NewTemporaryObjects(ClientContext &context) {
	auto &db = DatabaseInstance::GetDatabase(context);
	auto temporary = make_shared_ptr<AttachedDatabase>(db, AttachedDatabaseType::TEMP_DATABASE);
	temporary->oid = DatabaseManager::Get(db).NextOid();
	temporary->Initialize();
	return temporary;
}

// Takes away what the earlier identity left on the connection: its temporary objects (tables, views,
// sequences, macros, a CSV reader's rejects tables), its variables, and its settings that write files or
// name host folders (where "~" is, where relative paths are searched). Its prepared statements are
// retired by the caller.
void StartCleanSlate(ClientContext &context, shared_ptr<AttachedDatabase> temporary) {
	auto &client_data = ClientData::Get(context);
	auto retired = context.registered_state->GetOrCreate<RetiredTemporaryObjects>(
	    "vesperline_retired_temporary_objects");
	retired->databases.push_back(std::move(client_data.temporary_objects));
	client_data.temporary_objects = std::move(temporary);
	client_data.log_query_writer.reset();
	client_data.file_search_path.clear();
	auto &config = ClientConfig::GetConfig(context);
	config.user_variables.clear();
	config.profiler_save_location.clear();
	config.home_directory.clear();
}

// What a change touches on the connection, so that a failure part-way puts it all back.
struct ConnectionTenantState {
	string tenant_id;
	bool locked;
	string base_path;
	bool main_schema_ready;
	bool had_setting;
	Value setting;

	static ConnectionTenantState Take(ClientContext &context) {
		auto &tenant = TenantContext::Get(context);
		auto &variables = ClientConfig::GetConfig(context).set_variables;
		auto entry = variables.find(kTenantIdOption);
		ConnectionTenantState state {tenant.tenant_id, tenant.locked, tenant.base_path,
		                             ClientData::Get(context).tenant_main_schema_ready, entry != variables.end(),
		                             Value()};
		if (state.had_setting) {
			state.setting = entry->second;
		}
		return state;
	}

	void Restore(ClientContext &context) const {
		auto &tenant = TenantContext::Get(context);
		bool identity_changed = tenant.tenant_id != tenant_id;
		tenant.tenant_id = tenant_id;
		tenant.locked = locked;
		tenant.base_path = base_path;
		auto &client_data = ClientData::Get(context);
		client_data.tenant_main_schema_ready = main_schema_ready;
		auto &variables = ClientConfig::GetConfig(context).set_variables;
		if (had_setting) {
			variables[kTenantIdOption] = setting;
		} else {
			variables.erase(kTenantIdOption);
		}
		BindTenantMetrics(context);
		if (identity_changed) {
			client_data.catalog_search_path->Reset();
		}
	}
};

// Whether the session value of the tenant-id option is stored by this route: a SET stores it itself once
// the change returns; the pragma stores it when the option is known, the embedding program always.
bool StoresSetting(ClientContext &context, TenantIdRoute route) {
	switch (route) {
	case TenantIdRoute::SETTING:
		return false;
	case TenantIdRoute::PRAGMA: {
		auto &config = DBConfig::GetConfig(context);
		return config.extension_parameters.find(kTenantIdOption) != config.extension_parameters.end();
	}
	default:
		return true;
	}
}

void Apply(ClientContext &context, const string &new_id, TenantIdRoute route, const string *base_path) {
	auto &tenant = TenantContext::Get(context);
	auto &client_data = ClientData::Get(context);
	bool identity_changes = tenant.tenant_id != new_id;
	// made before anything changes: the only step of the clean slate that can fail
	auto temporary = identity_changes ? NewTemporaryObjects(context) : nullptr;
	if (base_path) {
		tenant.base_path = *base_path;
	}
	tenant.tenant_id = new_id;
	if (route != TenantIdRoute::SETTING) {
		tenant.Lock();
	}
	if (StoresSetting(context, route)) {
		ClientConfig::GetConfig(context).set_variables[kTenantIdOption] = Value(new_id);
	}
	BindTenantMetrics(context);
	if (identity_changes) {
		client_data.catalog_search_path->Reset();
		// statements prepared under the earlier identity are not this identity's to run or to list
		RetirePreparedStatements(context);
		StartCleanSlate(context, std::move(temporary));
	}
	if (tenant.HasTenant()) {
		client_data.tenant_main_schema_ready = true;
	}
}

// A change of identity inside a transaction the connection opened would leave that transaction holding
// the earlier identity's temporary database under the name "temp": it is made between transactions.
void CheckNoOpenTransaction(ClientContext &context, const TenantContext &tenant, const string &new_id) {
	if (tenant.tenant_id != new_id && !context.transaction.IsAutoCommit()) {
		throw TransactionException("Cannot change vesperline.tenant_id inside an open transaction; COMMIT or ROLLBACK "
		                           "it first");
	}
}

} // namespace

void ChangeTenantId(ClientContext &context, const string &new_id, TenantIdRoute route, const string *base_path) {
	std::lock_guard<std::mutex> guard(TenantIdChangeLock());
	auto &tenant = TenantContext::Get(context);
	CheckUnlocked(tenant, route);
	CheckNoOpenTransaction(context, tenant, new_id);
	CheckTenantIdCase(context, new_id);
	string absolute_base;
	if (base_path) {
		absolute_base = AbsoluteBasePath(*base_path);
	}
	// the main schema is the claim on the id's names: created and committed while the lock is held, it is
	// what the letter-case check of the next connection finds
	EnsureTenantMainSchema(context, new_id);
	auto saved = ConnectionTenantState::Take(context);
	try {
		Apply(context, new_id, route, base_path ? &absolute_base : nullptr);
	} catch (...) {
		saved.Restore(context);
		throw;
	}
}

} // namespace duckdb
