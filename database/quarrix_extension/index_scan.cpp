#include "database/quarrix_extension/index_scan.hpp"

#include "duckdb/main/extension/extension_loader.hpp"

namespace duckdb {

void RegisterQuarrixScanFunctions(ExtensionLoader &) {
}

} // namespace duckdb
