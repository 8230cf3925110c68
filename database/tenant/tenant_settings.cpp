// Tenant options and pragmas, and the setting and extension restrictions of tenant connections.

#include "database/tenant/tenant_names.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/function/built_in_functions.hpp"
#include "duckdb/function/pragma_function.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"
#include "duckdb/main/tenant/tenant_statement_hooks.hpp"

namespace duckdb {

namespace {

constexpr const char *kTenantIdOption = "vesperline.tenant_id";
constexpr const char *kBasePathOption = "vesperline.base_path";
constexpr const char *kAllowSqlAssignmentOption = "vesperline.allow_sql_tenant_assignment";

// Settings that widen file, secret or extension access for every connection of the process.
const case_insensitive_set_t &RestrictedSettings() {
	// Built once, on the first call, and compared without regard to case, so `SET
	// Enable_External_Access` is caught too. The SQL assignment option belongs here because
	// CheckSqlAssignmentAllowed relies on it: a tenant able to change it could reopen the
	// assignment of ids and base paths.
	static const case_insensitive_set_t names {"enable_external_access",
	                                           "allow_unsigned_extensions",
	                                           "allow_unredacted_secrets",
	                                           "autoinstall_known_extensions",
	                                           "autoload_known_extensions",
	                                           "lock_configuration",
	                                           "secret_directory",
	                                           "extension_directory",
	                                           "home_directory",
	                                           // the profiler writes these paths unchecked
	                                           "profile_output",
	                                           "profiling_output",
	                                           // set on a connection, but switch the instance's log on or off
	                                           // and send every connection's entries to standard output
	                                           "enable_http_logging",
	                                           "http_logging_output",
	                                           // prints progress lines on the process's standard output
	                                           "enable_progress_bar_print",
	                                           kAllowSqlAssignmentOption};
	return names;
}

// Pragmas whose effect reaches the process's output or a store every connection of the instance uses.
const case_insensitive_set_t &ClosedPragmas() {
	static const case_insensitive_set_t names {// print each query's profile on the process's output
	                                           "enable_profile", "enable_profiling",
	                                           // prints progress lines on the process's standard output
	                                           "enable_print_progress_bar",
	                                           // the instance-wide store of Parquet encryption keys, looked
	                                           // up by name by every connection
	                                           "add_parquet_key"};
	return names;
}

// Settings whose values are credentials or paths on the host.
const case_insensitive_set_t &HiddenSettings() {
	// Whole names only; HoldsCredential adds the matches on part of a name. The base path is
	// listed because it is a host directory, so even the tenant confined to it does not get to
	// read it.
	static const case_insensitive_set_t names {"http_proxy",       "http_proxy_username", "http_proxy_password",
	                                           "password",         "temp_directory",      "secret_directory",
	                                           "extension_directory", "home_directory",   "allowed_paths",
	                                           "allowed_directories", "profile_output",   "profiling_output",
	                                           "http_logging_output", kBasePathOption};
	return names;
}

bool HoldsCredential(const string &name) {
	// find() is case-sensitive, hence the lowered copy. A word may stand anywhere in the name:
	// "S3_Secret_Access_Key" becomes "s3_secret_access_key" and matches, while "s3_region"
	// contains none of the words.
	auto lowered = StringUtil::Lower(name);
	for (auto word : {"password", "secret_access_key", "session_token", "access_token", "bearer_token"}) {
		if (lowered.find(word) != string::npos) {
			return true;
		}
	}
	return false;
}

bool ActsForTenant(ClientContext &context) {
	// The second test catches a context that has no tenant of its own but is used while a tenant's
	// query runs on this thread. It counts only when the thread's tenant was installed for this
	// same database instance.
	return TenantContext::Get(context).HasTenant() || TenantThreadGuard::IsTenantThread(*context.db);
}

// Whether the embedding application lets SQL assign the tenant id and base path (a global-only value).
void CheckSqlAssignmentAllowed(ClientContext &context) {
	auto &config = DBConfig::GetConfig(context);
	Value allowed;
	{
		// The lock covers just the lookup and the copy. The cast below can throw, and it runs on
		// the copy after the lock is released.
		lock_guard<mutex> guard(config.config_lock);
		auto entry = config.options.set_variables.find(kAllowSqlAssignmentOption);
		// No stored value means assignment is allowed, in line with the default of true given in
		// RegisterTenantOptions.
		if (entry == config.options.set_variables.end()) {
			return;
		}
		allowed = entry->second;
	}
	// NULL also counts as allowed. The cast lets a value held in another type, such as the text
	// 'false', work like the boolean.
	if (!allowed.IsNull() && !BooleanValue::Get(allowed.DefaultCastAs(LogicalType::BOOLEAN))) {
		throw PermissionException("vesperline.tenant_id can only be assigned by the embedding application");
	}
}

void SetTenantIdOption(ClientContext &context, SetScope scope, Value &parameter) {
	// Only an explicit GLOBAL is refused here; a SET without a scope falls to the session default
	// given at registration.
	if (scope == SetScope::GLOBAL) {
		throw InvalidInputException("vesperline.tenant_id can only be configured per session");
	}
	CheckSqlAssignmentAllowed(context);
	// NULL is turned into an empty string first, since ToString() on a NULL value would yield the
	// text "NULL" and pass that on as an id.
	ChangeTenantId(context, parameter.IsNull() ? string() : parameter.ToString(), TenantIdRoute::SETTING);
}

void SetTenantBasePathOption(ClientContext &context, SetScope scope, Value &parameter) {
	if (scope == SetScope::GLOBAL) {
		throw InvalidInputException("vesperline.base_path can only be configured per session");
	}
	CheckSqlAssignmentAllowed(context);
	auto &tenant = TenantContext::Get(context);
	// `locked` is set by TenantOnQueryBegin at the first query run with a tenant. Testing it
	// beside the id keeps the path fixed from then on, whatever the id holds.
	if (tenant.HasTenant() || tenant.locked) {
		throw PermissionException("Cannot modify vesperline.base_path after tenant_id is set");
	}
	tenant.base_path = AbsoluteBasePath(parameter.IsNull() ? string() : parameter.ToString());
}

// Only the scope is checked, as DuckDB stores the value itself. A session value has to be refused
// because CheckSqlAssignmentAllowed reads the instance-wide variables and would not see it.
void SetAllowSqlAssignmentOption(ClientContext & /*context*/, SetScope scope, Value & /*parameter*/) {
	if (scope == SetScope::SESSION) {
		throw InvalidInputException("vesperline.allow_sql_tenant_assignment can only be configured globally");
	}
}

void PragmaVesperlineBasePath(ClientContext &context, const FunctionParameters &parameters) {
	CheckSqlAssignmentAllowed(context);
	auto &tenant = TenantContext::Get(context);
	if (tenant.HasTenant() || tenant.locked) {
		throw PermissionException("Cannot modify base_path after tenant_id is set");
	}
	tenant.base_path = AbsoluteBasePath(parameters.values[0].ToString());
}

void PragmaVesperlineTenantId(ClientContext &context, const FunctionParameters &parameters) {
	CheckSqlAssignmentAllowed(context);
	ChangeTenantId(context, parameters.values[0].ToString(), TenantIdRoute::PRAGMA);
}

string PragmaGetVesperlineTenantId(ClientContext &context, const FunctionParameters & /*parameters*/) {
	auto &tenant = TenantContext::Get(context);
	if (tenant.HasTenant()) {
		// the id holds only letters, digits and "_"
		return StringUtil::Format("SELECT '%s' AS tenant_id;", tenant.tenant_id);
	}
	return "SELECT NULL::VARCHAR AS tenant_id;";
}

// CheckNotGlobalForTenant skips these two names, because their own setters already refuse GLOBAL
// with a message that fits them better.
bool IsTenantOption(const string &name) {
	return StringUtil::CIEquals(name, kTenantIdOption) || StringUtil::CIEquals(name, kBasePathOption);
}

// The scope in which DuckDB will store a SET or RESET of `name`, or AUTOMATIC when the name is unknown.
SetScope EffectiveScope(ClientContext &context, const string &name, SetScope scope, bool reset) {
	// Built-in options are looked up first. An explicit scope wins; without one, a session setter
	// is preferred over a global one, so an option that has only a global setter yields GLOBAL
	// even when the statement names no scope.
	auto option = DBConfig::GetOptionByName(name);
	if (option) {
		if (scope != SetScope::AUTOMATIC) {
			return scope;
		}
		if (option->set_local) {
			return SetScope::SESSION;
		}
		if (option->set_global) {
			return SetScope::GLOBAL;
		}
		return option->default_scope;
	}
	auto &config = DBConfig::GetConfig(context);
	auto entry = config.extension_parameters.find(name);
	// An unknown name keeps the scope it came with. AUTOMATIC then passes the global check, and
	// the statement goes on to DuckDB's own handling of the name.
	if (entry == config.extension_parameters.end()) {
		return scope;
	}
	// For extension options SET and RESET differ when no scope is given. With a default scope of
	// GLOBAL, a plain SET counts as GLOBAL but a plain RESET as SESSION, so a tenant is refused
	// the first and not the second.
	if (reset) {
		return scope == SetScope::GLOBAL ? SetScope::GLOBAL : SetScope::SESSION;
	}
	return scope == SetScope::AUTOMATIC ? entry->second.default_scope : scope;
}

void CheckNotGlobalForTenant(ClientContext &context, const string &name, SetScope scope, bool reset) {
	// SET VARIABLE writes a user variable and not a setting, so its name is not looked up among
	// the options.
	if (scope == SetScope::VARIABLE || IsTenantOption(name) || !ActsForTenant(context)) {
		return;
	}
	if (EffectiveScope(context, name, scope, reset) == SetScope::GLOBAL) {
		throw PermissionException("Setting '%s' cannot be changed globally by tenant connections", name);
	}
}

} // namespace

void RegisterTenantOptions(DBConfig &config) {
	config.AddExtensionOption(kTenantIdOption,
	                          "Tenant identifier for multi-tenancy isolation. Once set and a query is executed, it "
	                          "cannot be changed for this connection.",
	                          LogicalType::VARCHAR, Value(), SetTenantIdOption, SetScope::SESSION);
	config.AddExtensionOption(kBasePathOption,
	                          "Base directory for tenant file access. Tenant file paths are prepended with this path "
	                          "(chroot-like behavior). Must be set before tenant_id. If not set, tenants cannot access "
	                          "files.",
	                          LogicalType::VARCHAR, Value(), SetTenantBasePathOption, SetScope::SESSION);
	config.AddExtensionOption(kAllowSqlAssignmentOption,
	                          "Whether SQL statements may assign vesperline.tenant_id and vesperline.base_path. When "
	                          "false only the embedding application assigns them.",
	                          LogicalType::BOOLEAN, Value::BOOLEAN(true), SetAllowSqlAssignmentOption,
	                          SetScope::GLOBAL);
}

// The first two run a function for its effect, the last returns a statement to execute.
// LogicalType::INVALID as the varargs type means no further arguments are accepted.
void RegisterTenantPragmas(BuiltinFunctions &set) {
	set.AddFunction(PragmaFunction::PragmaCall("vesperline_base_path", PragmaVesperlineBasePath,
	                                           {LogicalType::VARCHAR}, LogicalType::INVALID));
	set.AddFunction(PragmaFunction::PragmaCall("vesperline_tenant_id", PragmaVesperlineTenantId,
	                                           {LogicalType::VARCHAR}, LogicalType::INVALID));
	set.AddFunction(PragmaFunction::PragmaStatement("get_vesperline_tenant_id", PragmaGetVesperlineTenantId));
}

void CheckTenantSettingChange(ClientContext &context, const string &name) {
	// Names outside the list return before the tenant is looked up. For those on it the scope
	// plays no part: a session-level change is refused as well.
	if (RestrictedSettings().count(name) == 0) {
		return;
	}
	if (ActsForTenant(context)) {
		throw PermissionException("Setting '%s' cannot be modified by tenant connections", name);
	}
}

// The restricted list goes first, so its names get the "cannot be modified" error at any scope.
// Other names are refused only when the change would land in the global scope.
void TenantCheckSet(ClientContext &context, const string &name, SetScope scope) {
	CheckTenantSettingChange(context, name);
	CheckNotGlobalForTenant(context, name, scope, false);
}

// Passing true for `reset` matters for extension options, whose scope EffectiveScope works out
// differently for RESET.
void TenantCheckReset(ClientContext &context, const string &name, SetScope scope) {
	CheckTenantSettingChange(context, name);
	CheckNotGlobalForTenant(context, name, scope, true);
}

void TenantCheckSettingName(ClientContext &context, const string &name) {
	CheckTenantSettingChange(context, name);
}

// Does not look at the name or work out a scope: the caller must already know that the change is
// global. `what` only fills the message.
void TenantCheckGlobalChange(ClientContext &context, const string &what) {
	if (ActsForTenant(context)) {
		throw PermissionException("Setting '%s' cannot be changed globally by tenant connections", what);
	}
}

bool TenantHidesSettingValue(ClientContext &context, const string &name) {
	if (!ActsForTenant(context)) {
		return false;
	}
	return HiddenSettings().count(name) > 0 || HoldsCredential(name);
}

void TenantCheckPragma(ClientContext &context, const string &name) {
	if (ClosedPragmas().count(name) > 0 && ActsForTenant(context)) {
		throw PermissionException("PRAGMA %s is not allowed for tenant connections", name);
	}
}

void KeepTenantOutputClosed(ClientContext &context) {
	// Called at query begin and again at query end, so output that a statement switched on while
	// running is off again before the next one. Other connections keep their own settings.
	if (!ActsForTenant(context)) {
		return;
	}
	// a profile or progress bar of a tenant's query never reaches the process's output: enable_profiling
	// keeps collecting (the tenant's metrics and EXPLAIN ANALYZE use it) as with 'no_output'
	auto &config = ClientConfig::GetConfig(context);
	config.emit_profiler_output = false;
	config.print_progress_bar = false;
}

void TenantCheckCheckpoint(ClientContext &context) {
	// a checkpoint waits for every other transaction of the database and blocks new ones meanwhile
	if (ActsForTenant(context)) {
		throw PermissionException("CHECKPOINT is not allowed for tenant connections");
	}
}

void TenantCheckExtensionLoad(ClientContext &context) {
	if (TenantContext::Get(context).HasTenant()) {
		throw PermissionException("Extension loading is not allowed for tenant connections");
	}
}

bool TenantBlocksAutoload(ClientContext &context) {
	return ActsForTenant(context);
}

// For callers that have an instance but no connection. The tenant can then be known only from the
// guard installed on this thread, so work done on a thread without a guard is not seen as a
// tenant's.
bool TenantBlocksAutoload(DatabaseInstance &db) {
	return TenantThreadGuard::IsTenantThread(db);
}

// Same test as the instance overload of TenantBlocksAutoload, for callers that need an error
// rather than an answer.
void TenantCheckAutoload(DatabaseInstance &db) {
	if (TenantThreadGuard::IsTenantThread(db)) {
		throw PermissionException("Extension loading is not allowed for tenant connections");
	}
}

} // namespace duckdb
