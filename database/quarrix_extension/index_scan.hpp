// read_quarrix and quarrix_search: index documents as rows through the index client's Arrow streams,
// one shared stream or one stream per segment.
#pragma once

#include "database/quarrix_extension/s3_config.hpp"

#include "duckdb/function/table/arrow.hpp"
#include "duckdb/function/table_function.hpp"

#include <string>
#include <vector>

namespace duckdb {

class ExtensionLoader;

struct QuarrixBindData : public TableFunctionData {
	std::string index_path;
	vector<string> names;
	vector<LogicalType> types;
	ArrowTableSchema arrow_table;
	ArrowSchemaWrapper schema_root;
	int64_t limit = -1;
	vector<string> pushed_filters;
	std::string query;
	QuarrixS3Config s3_config;
};

//! Steps 2 and 3 of the extension's load: the function sets read_quarrix and quarrix_search.
void RegisterQuarrixScanFunctions(ExtensionLoader &loader);

//! Fills `bind` from the index's Arrow schema (`quarrix_get_schema`); throws the call site's IOException.
void BindIndexSchema(ClientContext &context, QuarrixBindData &bind);

//! The table function over an attached index ("quarrix_table_scan"): the scan, init and push-down
//! callbacks of read_quarrix, without arguments or bind.
TableFunction MakeQuarrixTableScan();

//! quarrix_search's first argument: a path, or the name of an attached quarrix database.
std::string ResolveIndexArgument(ClientContext &context, const std::string &argument);

} // namespace duckdb
