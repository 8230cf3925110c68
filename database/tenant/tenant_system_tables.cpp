// What the catalog system tables list to a tenant connection beyond the filtered schema lists.

#include "database/tenant/tenant_names.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/schema_catalog_entry.hpp"
#include "duckdb/catalog/standard_entry.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"

namespace duckdb {

bool TenantHidesDatabaseRow(ClientContext &context, const string &name) {
	auto &tenant = TenantContext::Get(context);
	if (!tenant.HasTenant()) {
		return false;
	}
	return tenant.IsSharedDatabase(name) || (HasTenantPrefixPattern(name) && !tenant.IsOwnName(name));
}

bool TenantHidesEntry(ClientContext &context, CatalogEntry &entry) {
	optional_ptr<SchemaCatalogEntry> schema;
	if (entry.type == CatalogType::SCHEMA_ENTRY) {
		schema = &entry.Cast<SchemaCatalogEntry>();
	} else if (auto standard = dynamic_cast<StandardEntry *>(&entry)) {
		schema = &standard->schema;
	}
	if (!schema) {
		return false;
	}
	// the same filters as the schema lists of the other system tables
	vector<reference<SchemaCatalogEntry>> schemas {*schema};
	TenantFilterAllSchemas(context, schemas);
	TenantFilterScopedSchemas(context, schemas);
	return schemas.empty();
}

bool IsDuckLakeMetadataName(const string &name) {
	return StartsWithIgnoringCase(name, "__ducklake_metadata_");
}

} // namespace duckdb
