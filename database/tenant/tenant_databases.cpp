// Attached databases seen from a tenant connection: a tenant's own databases carry its prefix in front of
// the alias it wrote and are reached by that alias; other tenants' databases and the Airport databases
// behave as if they did not exist; shared databases are reachable by name but not listed. The catalog
// access scope of the connection is enforced in the same lookups, after the tenant rules.

#include "database/tenant/tenant_names.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/tenant/catalog_access_scope.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"

#include <array>

namespace duckdb {

namespace {

// The tenant of a connection, or null when the connection has none (or no client data yet).
const TenantContext *ConnectionTenant(ClientContext &context) {
	if (!context.client_data) {
		return nullptr;
	}
	auto &tenant = TenantContext::Get(context);
	return tenant.HasTenant() ? &tenant : nullptr;
}

bool IsScopeUserCatalog(const CatalogAccessScope &scope, const string &name) {
	return scope.kind == CatalogAccessScopeKind::USER && StringUtil::CIEquals(scope.catalog, name);
}

[[noreturn]] void ThrowMissingCatalog(const string &name) {
	throw BinderException("Catalog \"%s\" does not exist!", name);
}

// The connection's default database, or empty while none is known.
string DefaultDatabaseName(ClientContext &context) {
	try {
		return DatabaseManager::GetDefaultDatabase(context);
	} catch (InternalException &) {
		return string();
	}
}

// The written name as it is stored for a tenant: its own names as they are, any other name with the prefix.
string QualifiedForTenant(ClientContext &context, const string &name) {
	auto tenant = ConnectionTenant(context);
	if (!tenant || tenant->IsOwnName(name)) {
		return name;
	}
	return tenant->QualifyName(name);
}

const std::array<const char *, 4> kTypedAttachPrefixes {"ducklake", "postgres", "mysql", "sqlite"};

} // namespace

bool IsAirportDatabaseName(const string &name) {
	return StartsWithIgnoringCase(name, "__vq_airport_");
}

void TenantCheckDatabaseName(ClientContext &context, const string &name) {
	auto tenant = ConnectionTenant(context);
	if (!tenant) {
		return;
	}
	if (IsAirportDatabaseName(name) &&
	    !IsScopeUserCatalog(ClientConfig::GetConfig(context).catalog_access_scope, name)) {
		ThrowMissingCatalog(name);
	}
	if (HasTenantPrefixPattern(name) && !tenant->IsOwnName(name)) {
		ThrowMissingCatalog(name);
	}
}

string TenantMapDatabaseName(ClientContext &context, const string &name) {
	if (!ConnectionTenant(context)) {
		return name;
	}
	return MapTenantCatalogName(context, name);
}

void TenantCheckScopedDatabase(ClientContext &context, AttachedDatabase &database) {
	auto &scope = ClientConfig::GetConfig(context).catalog_access_scope;
	if (scope.kind == CatalogAccessScopeKind::NONE || database.IsSystem() || database.IsTemporary()) {
		return;
	}
	auto &name = database.GetName();
	if (scope.AllowsCatalog(name)) {
		return;
	}
	// Every unqualified lookup reaches the default database; its schemas stay confined by the schema checks.
	if (context.client_data && StringUtil::CIEquals(name, DefaultDatabaseName(context))) {
		return;
	}
	throw BinderException("Catalog \"%s\" is outside the scoped physical catalog \"%s\"", name, scope.catalog);
}

bool TenantListsDatabase(ClientContext &context, const string &name) {
	if (!context.client_data) {
		return true;
	}
	auto &scope = ClientConfig::GetConfig(context).catalog_access_scope;
	if (scope.kind != CatalogAccessScopeKind::NONE && !StringUtil::CIEquals(name, scope.catalog) &&
	    scope.read_sources.find(name) == scope.read_sources.end()) {
		return false;
	}
	auto tenant = ConnectionTenant(context);
	if (!tenant) {
		return true;
	}
	if (IsAirportDatabaseName(name) && !IsScopeUserCatalog(scope, name)) {
		return false;
	}
	if (tenant->IsSharedDatabase(name)) {
		return false;
	}
	return !HasTenantPrefixPattern(name) || tenant->IsOwnName(name);
}

string TenantTypedAttachPath(ClientContext &context, const string &path) {
	auto tenant = ConnectionTenant(context);
	if (!tenant) {
		return path;
	}
	auto colon = path.find(':');
	if (colon == string::npos || colon == 0 || colon + 1 == path.size()) {
		return path;
	}
	auto type = path.substr(0, colon);
	auto rest = path.substr(colon + 1);
	bool known = false;
	for (auto prefix : kTypedAttachPrefixes) {
		known = known || StringUtil::CIEquals(type, prefix);
	}
	if (!known || rest.find(':') != string::npos || tenant->IsOwnName(rest) || HasTenantPrefixPattern(rest)) {
		return path;
	}
	return type + ":" + tenant->GetSchemaPrefix() + rest;
}

string TenantAttachName(ClientContext &context, const string &name) {
	return QualifiedForTenant(context, name);
}

string TenantDetachName(ClientContext &context, const string &name) {
	return QualifiedForTenant(context, name);
}

bool TenantScopeChecksCandidate(ClientContext &context, Catalog &candidate, const string &named_catalog) {
	if (!named_catalog.empty()) {
		return true;
	}
	auto &scope = ClientConfig::GetConfig(context).catalog_access_scope;
	// A catalog the statement did not name and the scope does not cover (the default database of a
	// connection that was never moved into its scope): the lookup there finds nothing, and the search
	// goes on, as DuckDB's own built-in qualified names ("main.list_apply") need.
	return scope.kind == CatalogAccessScopeKind::NONE || scope.AllowsCatalog(candidate.GetName());
}

} // namespace duckdb
