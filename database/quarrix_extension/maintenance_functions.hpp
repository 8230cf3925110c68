// quarrix_clone_without_keys, quarrix_cache_clear, quarrix_cache_drop, quarrix_ram_cache_stats.
#pragma once

namespace duckdb {

class DataChunk;
class ExpressionState;
class ExtensionLoader;
class Vector;

//! Per row: NULL when an argument is NULL; otherwise source and destination are checked (the
//! connection's path mapping and file access rules, both as folders) and the client copies the index
//! without the documents of the given keys. The result is the new index's document count.
void CloneWithoutKeysFunction(DataChunk &args, ExpressionState &state, Vector &result);
//! Empties the client's cache of opened indexes; true.
void CacheClearFunction(DataChunk &args, ExpressionState &state, Vector &result);
//! Drops each row's path from the client's cache of opened indexes; true, NULL for a NULL path.
void CacheDropFunction(DataChunk &args, ExpressionState &state, Vector &result);
//! The client's RAM block cache counters as one JSON object; NULL when the client gives none.
void RamCacheStatsFunction(DataChunk &args, ExpressionState &state, Vector &result);

void RegisterQuarrixMaintenanceFunctions(ExtensionLoader &loader);

} // namespace duckdb
