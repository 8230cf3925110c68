// quarrix_clone_without_keys, quarrix_cache_clear, quarrix_cache_drop, quarrix_ram_cache_stats.
#pragma once

namespace duckdb {

class ExtensionLoader;

void RegisterQuarrixMaintenanceFunctions(ExtensionLoader &loader);

} // namespace duckdb
