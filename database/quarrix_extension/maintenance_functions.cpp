#include "database/quarrix_extension/maintenance_functions.hpp"

#include "duckdb/main/extension/extension_loader.hpp"

namespace duckdb {

void RegisterQuarrixMaintenanceFunctions(ExtensionLoader &) {
}

} // namespace duckdb
