#include "database/quarrix_extension/scan_request.hpp"

namespace duckdb {

// (being written)

} // namespace duckdb
