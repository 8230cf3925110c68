// Catalog access scopes: the factories and tests, and where a connection's scope is enforced.

#include "duckdb/main/tenant/catalog_access_scope.hpp"

#include "database/tenant/tenant_names.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/schema_catalog_entry.hpp"
#include "duckdb/catalog/catalog_transaction.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/exception/transaction_exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"

namespace duckdb {

// Every name starts with the empty string, so an empty prefix would open all schemas of the
// catalog; it is refused here rather than in each later check.
CatalogAccessScope CatalogAccessScope::User(string catalog, string schema_prefix) {
	if (catalog.empty() || schema_prefix.empty()) {
		throw InvalidInputException("A user catalog access scope requires a catalog and schema prefix");
	}
	CatalogAccessScope scope;
	scope.catalog = std::move(catalog);
	scope.schema_prefix = std::move(schema_prefix);
	scope.kind = CatalogAccessScopeKind::USER;
	return scope;
}

CatalogAccessScope CatalogAccessScope::UserWithReadSources(string catalog, string schema_prefix,
                                                           const vector<std::pair<string, string>> &placements) {
	if (placements.empty()) {
		throw InvalidInputException("A read-source catalog scope requires at least one read placement");
	}
	// User() checks the tenant's own part. It also moves `catalog` away, so the loop below has to
	// compare with scope.catalog.
	auto scope = User(std::move(catalog), std::move(schema_prefix));
	for (auto &placement : placements) {
		// A read source must not be the tenant's own catalog in any spelling: IsReadOnlyCatalog
		// looks at read_sources alone and would then block the tenant's own writes.
		if (placement.first.empty() || placement.second.empty() ||
		    StringUtil::CIEquals(placement.first, scope.catalog)) {
			throw InvalidInputException(
			    "A read-source catalog scope requires distinct read catalogs and nonempty schemas");
		}
		// Placements in the same catalog gather in one set, so ("lake", "a") and ("lake", "b")
		// give one read source with two schemas.
		scope.read_sources[placement.first].insert(placement.second);
	}
	return scope;
}

CatalogAccessScope CatalogAccessScope::UserWithReadSource(string catalog, string schema_prefix, string read_catalog,
                                                          string read_schema) {
	vector<std::pair<string, string>> placements;
	placements.emplace_back(std::move(read_catalog), std::move(read_schema));
	return UserWithReadSources(std::move(catalog), std::move(schema_prefix), placements);
}

// Sets no prefix and no read sources: AllowsSchema then accepts every schema of this one catalog
// and none of another.
CatalogAccessScope CatalogAccessScope::Internal(string catalog) {
	if (catalog.empty()) {
		throw InvalidInputException("An internal catalog access scope requires a catalog");
	}
	CatalogAccessScope scope;
	scope.catalog = std::move(catalog);
	scope.kind = CatalogAccessScopeKind::INTERNAL;
	return scope;
}

// Says only that the catalog may be named at all. For a read source, or a user's own catalog,
// AllowsSchema still decides which schemas are open.
bool CatalogAccessScope::AllowsCatalog(const string &name) const {
	if (kind == CatalogAccessScopeKind::NONE || StringUtil::CIEquals(name, catalog)) {
		return true;
	}
	return read_sources.find(name) != read_sources.end();
}

bool CatalogAccessScope::AllowsSchema(const string &catalog_name, const string &schema_name) const {
	if (kind == CatalogAccessScopeKind::NONE) {
		return true;
	}
	if (StringUtil::CIEquals(catalog_name, catalog)) {
		if (kind == CatalogAccessScopeKind::INTERNAL) {
			return true;
		}
		// Read sources change how the prefix is read. With the prefix "acme", the schema "acme_x"
		// is allowed while there are none; once there is one, only "acme" itself is.
		if (read_sources.empty()) {
			return StartsWithIgnoringCase(schema_name, schema_prefix);
		}
		return StringUtil::CIEquals(schema_name, schema_prefix);
	}
	// A catalog that is neither the scope's own nor a read source ends here with false.
	auto entry = read_sources.find(catalog_name);
	return entry != read_sources.end() && entry->second.count(schema_name) > 0;
}

bool CatalogAccessScope::IsReadOnlyCatalog(const string &name) const {
	return read_sources.find(name) != read_sources.end();
}

// Limits USER scopes only; with NONE or INTERNAL each schema passes. System schema names pass in
// whatever catalog they are looked up, before the scope is asked.
bool ScopeAllowsSchema(ClientContext &context, const string &catalog, const string &schema) {
	auto &scope = ClientConfig::GetConfig(context).catalog_access_scope;
	if (scope.kind != CatalogAccessScopeKind::USER || IsSystemSchemaName(schema)) {
		return true;
	}
	return scope.AllowsSchema(catalog, schema);
}

void CheckScopedSchema(ClientContext &context, const string &catalog, const string &schema) {
	if (!ScopeAllowsSchema(context, catalog, schema)) {
		auto &scope = ClientConfig::GetConfig(context).catalog_access_scope;
		throw BinderException("Schema \"%s\" is outside the scoped schema prefix \"%s\"", schema, scope.schema_prefix);
	}
}

namespace {

bool IsInternalCatalog(Catalog &catalog) {
	return catalog.IsSystemCatalog() || catalog.IsTemporaryCatalog();
}

} // namespace

// An empty name means that no schema was given, so there is nothing to check. The system and
// temporary catalogs are skipped unless the caller sets `include_internal`; their schemas are then
// held to the scope like others, apart from the system schema names.
void TenantCheckScopedSchema(ClientContext &context, Catalog &catalog, const string &schema, bool include_internal) {
	if (schema.empty() || ClientConfig::GetConfig(context).catalog_access_scope.kind == CatalogAccessScopeKind::NONE) {
		return;
	}
	if (!include_internal && IsInternalCatalog(catalog)) {
		return;
	}
	CheckScopedSchema(context, catalog.GetName(), schema);
}

// The counterpart of the check above for lookups: it answers instead of throwing. A transaction
// without a client context has no connection whose scope could apply, so nothing is hidden from
// it.
bool TenantScopeHidesSchema(CatalogTransaction &transaction, Catalog &catalog, const string &schema) {
	if (!transaction.context) {
		return false;
	}
	auto &scope = ClientConfig::GetConfig(*transaction.context).catalog_access_scope;
	if (scope.kind != CatalogAccessScopeKind::USER || IsInternalCatalog(catalog) || IsSystemSchemaName(schema)) {
		return false;
	}
	return !scope.AllowsSchema(catalog.GetName(), schema);
}

void TenantFilterScopedSchemas(ClientContext &context, vector<reference<SchemaCatalogEntry>> &schemas) {
	if (ClientConfig::GetConfig(context).catalog_access_scope.kind != CatalogAccessScopeKind::USER) {
		return;
	}
	// Keeps the entries that ScopeAllowsSchema accepts, in their old order. Schemas of read
	// sources stay in the list, since being read-only does not hide them.
	vector<reference<SchemaCatalogEntry>> kept;
	for (auto &entry : schemas) {
		auto &schema = entry.get();
		if (ScopeAllowsSchema(context, schema.ParentCatalog().GetName(), schema.name)) {
			kept.push_back(entry);
		}
	}
	schemas = std::move(kept);
}

// Stricter than the schema checks: an INTERNAL scope is refused as well as a USER one, and only a
// connection without a scope gets through.
void TenantCheckScopedDatabaseStatement(ClientContext &context, const char *statement) {
	auto &scope = ClientConfig::GetConfig(context).catalog_access_scope;
	if (scope.kind != CatalogAccessScopeKind::NONE) {
		throw BinderException("%s is not allowed for scoped physical catalog \"%s\"", statement, scope.catalog);
	}
}

// Every change of a database in a transaction passes here (catalog entries, table data, sequences):
// besides a scope's read-only sources, the shared databases are read-only to tenants.
void TenantCheckReadOnlySource(ClientContext &context, const string &database) {
	// Comes first and for each connection, with or without a scope. The check after it can only
	// apply to a scope that has read sources.
	CheckTenantSharedChange(context, database);
	if (ClientConfig::GetConfig(context).catalog_access_scope.IsReadOnlyCatalog(database)) {
		throw TransactionException("Cannot write to read-only source catalog \"%s\"", database);
	}
}

} // namespace duckdb
