// Tenant schema names inside the catalog: a tenant writes `sales`, the default database and the shared
// databases hold `__VQ_u<id>__sales`. Creation and drop store the physical name, lookups translate a copy
// of the name, the schema lists leave out what is not the tenant's, and the search path gets the tenant's
// own main schema ahead of the default database's. Messages and hints show the tenant's own names without
// the prefix.

#include "database/tenant/tenant_names.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_search_path.hpp"
#include "duckdb/catalog/catalog_transaction.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/tenant/catalog_access_scope.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"
#include "duckdb/parser/parsed_data/create_schema_info.hpp"
#include "duckdb/parser/parsed_data/drop_info.hpp"

namespace duckdb {

namespace {

bool IsInternalDatabaseName(const string &name) {
	return name == SYSTEM_CATALOG || name == TEMP_CATALOG;
}

// The tenant whose names this connection uses, or null.
const TenantContext *NamingTenant(optional_ptr<ClientContext> context) {
	if (!context || !context->client_data) {
		return nullptr;
	}
	auto &tenant = TenantContext::Get(*context);
	return tenant.HasTenant() ? &tenant : nullptr;
}

// The one decision of how a tenant's schema name is stored in the database `database` it resolves to:
// in every database that is not the tenant's own (the default database, shared databases, databases the
// admin attached), a name is the tenant's own stored name; the connection's current database or search
// path plays no part. Another tenant's stored names and the admin's unprefixed ones then never match.
// The system and temporary databases hold no tenant schemas; a schema of the catalog access scope is
// reached by the name the scope gives it.
string StoredSchemaName(ClientContext &context, const string &database, const string &schema) {
	auto tenant = NamingTenant(&context);
	if (!tenant || schema.empty() || database.empty() || IsInternalDatabaseName(database) ||
	    tenant->IsOwnName(database)) {
		return schema;
	}
	auto &scope = ClientConfig::GetConfig(context).catalog_access_scope;
	if (scope.kind == CatalogAccessScopeKind::USER && scope.AllowsSchema(database, schema)) {
		return schema;
	}
	return MapTenantSchemaName(context, schema);
}

} // namespace

void TenantMapCreateSchema(CatalogTransaction &transaction, Catalog &catalog, CreateSchemaInfo &info) {
	if (!NamingTenant(transaction.context) || info.internal) {
		return;
	}
	CheckReservedSchemaName(*transaction.context, info.schema);
	info.schema = StoredSchemaName(*transaction.context, catalog.GetName(), info.schema);
}

void TenantMapDropSchema(CatalogTransaction &transaction, Catalog &catalog, DropInfo &info) {
	if (NamingTenant(transaction.context)) {
		info.name = StoredSchemaName(*transaction.context, catalog.GetName(), info.name);
	}
}

string TenantLookupSchemaName(optional_ptr<ClientContext> context, Catalog &catalog, const string &schema) {
	if (!NamingTenant(context)) {
		return schema;
	}
	return StoredSchemaName(*context, catalog.GetName(), schema);
}

// The catalog named here is still the name the connection wrote (a tenant's "sales" is stored under its
// prefix): the schema name is mapped once that name has resolved to a database, in TenantLookupSchemaName.
string TenantStaticSchemaName(ClientContext & /*context*/, const string & /*catalog*/, const string &schema) {
	return schema;
}

void TenantFilterCatalogSchemas(ClientContext &context, Catalog &catalog,
                                vector<reference<SchemaCatalogEntry>> &schemas) {
	if (catalog.IsSystemCatalog() || !TenantContext::Get(context).HasTenant()) {
		return;
	}
	schemas = FilterSchemasForTenant(context, std::move(schemas));
}

void TenantFilterAllSchemas(ClientContext &context, vector<reference<SchemaCatalogEntry>> &schemas) {
	if (!TenantContext::Get(context).HasTenant()) {
		return;
	}
	schemas = FilterSchemasForTenant(context, std::move(schemas));
}

string TenantMapSearchPathCatalog(ClientContext &context, const string &name) {
	if (name == SYSTEM_CATALOG || name == TEMP_CATALOG) {
		return name;
	}
	// USE sales selects the database the tenant attached as sales; another tenant's name is refused
	return MapTenantCatalogName(context, name);
}

void TenantAddDefaultSearchPaths(ClientContext &context, vector<CatalogSearchEntry> &paths) {
	// the first search path is built inside the client data's constructor: no tenant yet
	if (context.client_data) {
		auto &tenant = TenantContext::Get(context);
		if (tenant.HasTenant()) {
			paths.emplace_back(INVALID_CATALOG, tenant.GetSchemaPrefix() + DEFAULT_SCHEMA);
			paths.emplace_back(INVALID_CATALOG, DEFAULT_SCHEMA);
			return;
		}
		if (ClientConfig::GetConfig(context).catalog_access_scope.kind == CatalogAccessScopeKind::USER) {
			return;
		}
	}
	paths.emplace_back(INVALID_CATALOG, DEFAULT_SCHEMA);
}

bool TenantHintName(CatalogTransaction &transaction, const string &entry_name, string &shown) {
	if (!transaction.context || !transaction.context->client_data) {
		return true;
	}
	auto &tenant = TenantContext::Get(*transaction.context);
	if (!tenant.HasTenant()) {
		return true;
	}
	auto prefix = tenant.GetSchemaPrefix();
	bool own = StringUtil::StartsWith(entry_name, prefix);
	if (!own && HasTenantPrefixPattern(entry_name)) {
		return false;
	}
	if (own) {
		shown = entry_name.substr(prefix.size());
	}
	return true;
}

string TenantShownSchemaName(CatalogTransaction &transaction, const string &name) {
	if (!transaction.context || !transaction.context->client_data) {
		return name;
	}
	return TenantDisplayName(*transaction.context, name);
}

} // namespace duckdb
