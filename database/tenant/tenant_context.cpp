// Tenant state of a connection and the naming rules of tenant-private objects.

#include "database/tenant/tenant_names.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/schema_catalog_entry.hpp"
#include "duckdb/catalog/catalog_search_path.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/tenant/tenant_statement_hooks.hpp"
#include "duckdb/parser/keyword_helper.hpp"

namespace duckdb {

namespace {

constexpr idx_t kMaxTenantIdLength = 128;
constexpr const char *kPatternStart = "__vq_u";
constexpr idx_t kPatternStartLength = 6;

bool IsIdChar(unsigned char c) {
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsAlnum(unsigned char c) {
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void ValidateTenantId(const string &id) {
	if (id.size() > kMaxTenantIdLength) {
		throw InvalidInputException("vesperline.tenant_id exceeds maximum length of %d characters",
		                            static_cast<int>(kMaxTenantIdLength));
	}
	for (unsigned char c : id) {
		if (!IsIdChar(c)) {
			throw InvalidInputException(
			    "vesperline.tenant_id must contain only alphanumeric characters or underscores, got '%s'", id);
		}
	}
	// The prefix ends at the first "__" after the id: an id holding "__" or ending in "_" would make
	// another tenant's names its own (acme's schema x__main is stored as tenant acme__x's main).
	if (id.find("__") != string::npos || (!id.empty() && id.back() == '_')) {
		throw InvalidInputException(
		    "vesperline.tenant_id must not contain \"__\" or end in \"_\" (tenant names would collide), got '%s'", id);
	}
}

string TenantPrefix(const string &id) {
	return "__VQ_u" + id + "__";
}

} // namespace

TenantContext::TenantContext() : shared_databases {"shared_db_", "metadata", "__ducklake_metadata_"} {
}

TenantContext &TenantContext::Get(ClientContext &context) {
	return ClientData::Get(context).tenant_context;
}

string TenantContext::GetSchemaPrefix() const {
	if (tenant_id.empty()) {
		return string();
	}
	return TenantPrefix(tenant_id);
}

string TenantContext::QualifyName(const string &name) const {
	if (tenant_id.empty() || name.empty()) {
		return name;
	}
	return GetSchemaPrefix() + name;
}

bool TenantContext::IsOwnName(const string &name) const {
	if (tenant_id.empty() || name.empty()) {
		return false;
	}
	auto pos = FindTenantPrefixPattern(name);
	if (pos == string::npos) {
		return false;
	}
	return StartsWithIgnoringCase(name.substr(pos), GetSchemaPrefix());
}

string TenantContext::ToDisplayName(const string &name) const {
	if (!IsOwnName(name)) {
		return name;
	}
	auto prefix = StringUtil::Lower(GetSchemaPrefix());
	auto lowered = StringUtil::Lower(name);
	if (lowered.size() > prefix.size() && StringUtil::StartsWith(lowered, prefix)) {
		return name.substr(prefix.size());
	}
	auto pos = lowered.find(prefix);
	if (pos != string::npos && pos > 0) {
		return name.substr(0, pos) + name.substr(pos + prefix.size());
	}
	return name;
}

bool TenantContext::IsSharedDatabase(const string &name) const {
	if (name.empty()) {
		return false;
	}
	auto lowered = StringUtil::Lower(name);
	for (auto &entry : shared_databases) {
		auto lowered_entry = StringUtil::Lower(entry);
		if (!lowered_entry.empty() && lowered_entry.back() == '_') {
			if (StringUtil::StartsWith(lowered, lowered_entry)) {
				return true;
			}
		} else if (lowered == lowered_entry) {
			return true;
		}
	}
	return false;
}

void TenantContext::CheckNotLocked() const {
	if (locked) {
		throw PermissionException("Cannot modify vesperline.tenant_id after query execution");
	}
}

void TenantContext::SetTenantId(const string &new_id) {
	CheckNotLocked();
	ValidateTenantId(new_id);
	tenant_id = new_id;
}

void TenantContext::Assign(ClientContext &context, const string &new_id, const string &new_base_path) {
	ChangeTenantId(context, new_id, TenantIdRoute::EMBEDDING_PROGRAM, &new_base_path);
}

string TenantBindingIdentity(ClientContext &context) {
	return TenantContext::Get(context).tenant_id;
}

string::size_type FindTenantPrefixPattern(const string &name) {
	if (name.empty()) {
		return string::npos;
	}
	auto lowered = StringUtil::Lower(name);
	string::size_type from = 0;
	while (true) {
		auto candidate = lowered.find(kPatternStart, from);
		if (candidate == string::npos) {
			return string::npos;
		}
		auto id_start = candidate + kPatternStartLength;
		from = candidate + 1;
		if (lowered.size() < id_start + 2) {
			continue;
		}
		auto end = lowered.find("__", id_start);
		if (end == string::npos || end == id_start) {
			continue;
		}
		bool valid = true;
		for (auto i = id_start; i < end; i++) {
			if (!IsIdChar(static_cast<unsigned char>(lowered[i]))) {
				valid = false;
				break;
			}
		}
		if (valid) {
			return candidate;
		}
	}
}

bool StartsWithIgnoringCase(const string &text, const string &prefix) {
	return text.size() >= prefix.size() && StringUtil::CIEquals(text.substr(0, prefix.size()), prefix);
}

bool HasTenantPrefixPattern(const string &name) {
	return FindTenantPrefixPattern(name) != string::npos;
}

string StripTenantPrefixes(const string &text) {
	static const string marker = "__VQ_u";
	string result = text;
	string::size_type from = 0;
	while (true) {
		auto start = result.find(marker, from);
		if (start == string::npos) {
			return result;
		}
		auto end = start + marker.size();
		while (end < result.size() && IsAlnum(static_cast<unsigned char>(result[end]))) {
			end++;
		}
		if (end > start + marker.size() && result.compare(end, 2, "__") == 0) {
			// resume where this search began, so a prefix formed by the join is removed as well
			result.erase(start, end + 2 - start);
		} else {
			from = start + 1;
		}
	}
}

bool IsSystemSchemaName(const string &name) {
	static const case_insensitive_set_t system_schemas {"information_schema", "pg_catalog", "temp", "system"};
	return !name.empty() && system_schemas.count(name) > 0;
}

string TenantDisplayName(ClientContext &context, const string &name) {
	return TenantContext::Get(context).ToDisplayName(name);
}

string MapTenantCatalogName(ClientContext &context, const string &name) {
	auto &tenant = TenantContext::Get(context);
	if (!tenant.HasTenant()) {
		return name;
	}
	if (name.empty() || StringUtil::CIEquals(name, "memory") ||
	    StringUtil::CIEquals(name, DatabaseManager::GetDefaultDatabase(context))) {
		return name;
	}
	if (tenant.IsSharedDatabase(name) || tenant.IsOwnName(name)) {
		return name;
	}
	if (HasTenantPrefixPattern(name)) {
		throw BinderException("Catalog \"%s\" does not exist!", name);
	}
	return tenant.QualifyName(name);
}

string MapTenantSchemaName(ClientContext &context, const string &name) {
	auto &tenant = TenantContext::Get(context);
	if (!tenant.HasTenant()) {
		return name;
	}
	auto &scope = ClientConfig::GetConfig(context).catalog_access_scope;
	if (scope.kind == CatalogAccessScopeKind::USER && StartsWithIgnoringCase(name, scope.schema_prefix)) {
		return name;
	}
	// system schema names included: those schemas live in the system database, and a schema of that name
	// elsewhere is one some connection created, the tenant's own or not the tenant's at all
	if (tenant.IsOwnName(name)) {
		return name;
	}
	return tenant.QualifyName(name);
}

void CheckReservedSchemaName(ClientContext &context, const string &name) {
	auto &tenant = TenantContext::Get(context);
	if (!tenant.HasTenant() || tenant.IsOwnName(name)) {
		return;
	}
	if (StartsWithIgnoringCase(name, "__VQ_")) {
		throw BinderException("Schema name \"%s\" uses reserved prefix '__VQ_'", name);
	}
	if (HasTenantPrefixPattern(name)) {
		throw BinderException("Schema name \"%s\" is reserved (matches tenant prefix pattern)", name);
	}
}

vector<reference<SchemaCatalogEntry>> FilterSchemasForTenant(ClientContext &context,
                                                             vector<reference<SchemaCatalogEntry>> schemas) {
	auto &tenant = TenantContext::Get(context);
	if (!tenant.HasTenant()) {
		return schemas;
	}
	auto &scope = ClientConfig::GetConfig(context).catalog_access_scope;
	auto prefix = tenant.GetSchemaPrefix();
	vector<reference<SchemaCatalogEntry>> kept;
	for (auto &entry : schemas) {
		auto &schema = entry.get();
		auto &catalog_name = schema.ParentCatalog().GetName();
		bool keep;
		if (StringUtil::CIEquals(catalog_name, "temp")) {
			keep = true;
		} else if (tenant.IsSharedDatabase(catalog_name)) {
			keep = false;
		} else if (scope.kind == CatalogAccessScopeKind::USER && scope.AllowsSchema(catalog_name, schema.name)) {
			keep = true;
		} else if (IsSystemSchemaName(schema.name) && catalog_name == SYSTEM_CATALOG) {
			keep = true;
		} else if (!tenant.IsOwnName(catalog_name)) {
			keep = StringUtil::StartsWith(schema.name, prefix);
		} else {
			keep = true;
		}
		if (keep) {
			kept.push_back(entry);
		}
	}
	return kept;
}

namespace {

struct MainSchemaLookup {
	bool database_found = false;
	bool schema_found = false;
	//! The schema's name as stored (the catalog finds names in any letter case).
	string stored_name;
};

MainSchemaLookup Lookup(Connection &connection, const string &database, const string &schema) {
	auto database_literal = KeywordHelper::WriteQuoted(database, '\'');
	auto result = connection.Query(
	    "SELECT (SELECT count(*) FROM duckdb_databases() WHERE database_name = " + database_literal +
	    "), (SELECT min(schema_name) FROM duckdb_schemas() WHERE database_name = " + database_literal +
	    " AND lower(schema_name) = lower(" + KeywordHelper::WriteQuoted(schema, '\'') + "))");
	if (result->HasError()) {
		result->ThrowError();
	}
	MainSchemaLookup found;
	found.database_found = result->GetValue(0, 0).GetValue<int64_t>() > 0;
	auto stored = result->GetValue(1, 0);
	if (!stored.IsNull()) {
		found.schema_found = true;
		found.stored_name = stored.ToString();
	}
	return found;
}

// Catalog names ignore letter case, so ids that differ only in case would share every name. The main
// schema, created when a tenant id is first used, keeps the case of the id that owns the prefix.
void CheckStoredCase(const string &id, const MainSchemaLookup &found, const string &schema) {
	if (found.schema_found && found.stored_name != schema) {
		throw InvalidInputException("vesperline.tenant_id '%s' differs only in letter case from a tenant id in use",
		                            id);
	}
}

string MainSchemaName(const string &id) {
	return TenantPrefix(id) + DEFAULT_SCHEMA;
}

// Every name stored under a tenant prefix whose id equals `id` but for letter case: schemas and databases
// of every attached database, and secrets. Catalog lookups ignore case, so such a name would be the new
// id's as well.
vector<string> NamesOfCaseVariants(Connection &connection, const string &id) {
	auto pattern = KeywordHelper::WriteQuoted(StringUtil::Lower(TenantPrefix(id)), '\'');
	auto result = connection.Query("SELECT name FROM (SELECT schema_name AS name FROM duckdb_schemas() UNION ALL "
	                               "SELECT database_name FROM duckdb_databases() UNION ALL "
	                               "SELECT name FROM duckdb_secrets()) WHERE contains(lower(name), " +
	                               pattern + ")");
	if (result->HasError()) {
		result->ThrowError();
	}
	vector<string> variants;
	for (idx_t row = 0; row < result->RowCount(); row++) {
		auto name = result->GetValue(0, row).ToString();
		auto pos = FindTenantPrefixPattern(name);
		while (pos != string::npos) {
			auto id_start = pos + kPatternStartLength;
			auto stored_id = name.substr(id_start, name.find("__", id_start) - id_start);
			if (StringUtil::CIEquals(stored_id, id) && stored_id != id) {
				variants.push_back(name);
				break;
			}
			auto next = FindTenantPrefixPattern(name.substr(pos + 1));
			pos = next == string::npos ? next : pos + 1 + next;
		}
	}
	return variants;
}

} // namespace

void CheckTenantIdCase(ClientContext &context, const string &id) {
	ValidateTenantId(id);
	if (id.empty()) {
		return;
	}
	Connection connection(*context.db);
	if (!NamesOfCaseVariants(connection, id).empty()) {
		throw InvalidInputException("vesperline.tenant_id '%s' differs only in letter case from a tenant id in use",
		                            id);
	}
}

void EnsureTenantMainSchema(ClientContext &context, const string &id) {
	if (id.empty()) {
		return;
	}
	auto schema = MainSchemaName(id);
	// A connection of our own commits the schema like any user statement, so it reaches the WAL. Being
	// new, it also names the instance's default database, whatever USE chose on this connection: the
	// claim lives where every case check and every later connection of the id finds it.
	Connection connection(*context.db);
	auto database = DatabaseManager::GetDefaultDatabase(*connection.context);
	auto found = Lookup(connection, database, schema);
	if (!found.database_found) {
		throw CatalogException("Cannot give the tenant id '%s': the default database \"%s\" is not attached", id,
		                       database);
	}
	if (!found.schema_found) {
		auto result = connection.Query("CREATE SCHEMA IF NOT EXISTS " + KeywordHelper::WriteQuoted(database, '"') +
		                               "." + KeywordHelper::WriteQuoted(schema, '"'));
		// another connection may have created it at the same moment, under this id or one in another case
		found = Lookup(connection, database, schema);
		if (result->HasError() && !found.schema_found) {
			result->ThrowError();
		}
	}
	CheckStoredCase(id, found, schema);
}

} // namespace duckdb
