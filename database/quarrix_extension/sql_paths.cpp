#include "database/quarrix_extension/sql_paths.hpp"

namespace duckdb {

std::string MapSqlPath(ClientContext &, const std::string &path, SqlPathUse) {
	return path;
}

} // namespace duckdb
