#pragma once
// Naming rules of tenant-private objects and the connection-level helpers built on TenantContext.

#include "duckdb/main/tenant/tenant_context.hpp"

#include <string>

namespace duckdb {

class SchemaCatalogEntry;

// Position of the first tenant prefix pattern ("__vq_u<id>__", any case) in `name`, or npos.
std::string::size_type FindTenantPrefixPattern(const std::string &name);
bool HasTenantPrefixPattern(const std::string &name);
// Removes every case-sensitive "__VQ_u<letters or digits>__" from `text`.
std::string StripTenantPrefixes(const std::string &text);
bool IsSystemSchemaName(const std::string &name);
// Databases of the Airport service ("__vq_airport_", any case).
bool IsAirportDatabaseName(const std::string &name);
// Whether `text` starts with `prefix`, ASCII case ignored.
bool StartsWithIgnoringCase(const std::string &text, const std::string &prefix);

std::string TenantDisplayName(ClientContext &context, const std::string &name);
std::string MapTenantCatalogName(ClientContext &context, const std::string &name);
std::string MapTenantSchemaName(ClientContext &context, const std::string &name);
void CheckReservedSchemaName(ClientContext &context, const std::string &name);
vector<reference<SchemaCatalogEntry>> FilterSchemasForTenant(ClientContext &context,
                                                             vector<reference<SchemaCatalogEntry>> schemas);
// Refuses an id that breaks the id rules or differs only in letter case from a tenant id in use.
void CheckTenantIdCase(ClientContext &context, const std::string &id);
// Creates the main schema of tenant `id` (nothing for an empty id) in the instance's default database
// when it is missing, whatever database the connection uses; refuses when that database is not attached.
// The schema is created through an internal connection so that the creation is committed with a WAL entry.
void EnsureTenantMainSchema(ClientContext &context, const std::string &id);

// How a tenant id reaches a connection: the setting (SET and RESET), the pragma, or the embedding
// program. The pragma and the embedding program lock the id at once; the setting from the next statement.
enum class TenantIdRoute { SETTING, PRAGMA, EMBEDDING_PROGRAM };
// Gives, changes or clears the connection's tenant id (and, when given, its base path) as one step:
// every check passes and the whole change is made, or nothing of the connection changes. A change of
// identity starts the connection afresh: its named prepared statements, temporary objects, variables,
// database and search path chosen by USE or SET, and its settings that write files are gone.
void ChangeTenantId(ClientContext &context, const std::string &new_id, TenantIdRoute route,
                    const std::string *base_path = nullptr);
// Moves the connection's active-connection count to the record of its current tenant id.
void BindTenantMetrics(ClientContext &context);

// A base path as it is stored: a relative path is made absolute against the working directory, so that
// the file system never resolves a mapped path against the session's file_search_path.
std::string AbsoluteBasePath(const std::string &path);

// Refuses a tenant connection's change of a shared database (its catalog entries or its data).
void CheckTenantSharedChange(ClientContext &context, const std::string &database);

// Refuses changes of the closed settings on tenant connections and tenant threads.
void CheckTenantSettingChange(ClientContext &context, const std::string &name);
// Keeps a tenant connection's profiles and progress bars off the process's output.
void KeepTenantOutputClosed(ClientContext &context);

// Catalog access scope tests of one connection.
bool ScopeAllowsSchema(ClientContext &context, const std::string &catalog, const std::string &schema);
void CheckScopedSchema(ClientContext &context, const std::string &catalog, const std::string &schema);

} // namespace duckdb
