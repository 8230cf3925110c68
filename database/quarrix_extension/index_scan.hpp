// read_quarrix and quarrix_search: index documents as rows through the index client's Arrow streams,
// one shared stream or one stream per segment.
#pragma once

#include "database/quarrix_extension/s3_config.hpp"
#include "database/quarrix_extension/sql_paths.hpp"

#include "duckdb/common/atomic.hpp"
#include "duckdb/common/mutex.hpp"
#include "duckdb/function/table/arrow.hpp"
#include "duckdb/function/table_function.hpp"

#include <string>
#include <vector>

namespace duckdb {

class ExtensionLoader;
class Expression;
class ExpressionExecutor;

struct QuarrixBindData : public TableFunctionData {
	//! the index as the statement named it, checked again when the scan starts
	SqlPath location;
	//! the location checked at bind, whose schema the scan was bound for
	std::string index_path;
	vector<string> names;
	vector<LogicalType> types;
	ArrowTableSchema arrow_table;
	ArrowSchemaWrapper schema_root;
	int64_t limit = -1;
	//! a LIMIT operator above the scan's conditions counts the rows (the index gets no limit)
	bool limit_in_plan = false;
	//! the optimizer step that places the limit saw this scan (it does not run with the optimizer off)
	bool limit_checked = false;
	vector<string> pushed_filters;
	std::string query;
	QuarrixS3Config s3_config;
	//! bound from the search schema: the last column is the score, which the scan path (empty query)
	//! cannot deliver and fills with NULL
	bool has_score_column = false;
};

//! Where an output column of a scan comes from.
struct QuarrixColumnSource {
	//! the child of the stream's batches, or INVALID_INDEX for a column filled with NULL (the empty
	//! column of count(*), the score of a scan)
	idx_t stream_child = DConstants::INVALID_INDEX;
	//! the bound column (key of `arrow_table`); meaningful with a stream child
	idx_t column = DConstants::INVALID_INDEX;
};

struct QuarrixGlobalState : public GlobalTableFunctionState {
	bool per_segment = false;
	atomic<int64_t> next_segment {0};
	int64_t segment_count = 1;
	//! the location checked as the scan started, and what each per-segment stream checks again
	SqlPath location;
	std::string index_path;
	std::string request_json;
	std::string projection_json;
	bool is_search = false;
	std::string query;
	int64_t limit = -1;
	QuarrixS3Config s3_config;
	unique_ptr<ArrowArrayStreamWrapper> stream;
	mutex lock;
	bool done = false;
	vector<idx_t> projection_ids;
	vector<LogicalType> scanned_types;

	//! the scan asks the client for columns (else: no projection, only row counts are used)
	bool has_projection = false;
	//! one entry per scanned column (DuckDB's column ids, in order)
	vector<QuarrixColumnSource> sources;
	//! the names and types every stream must have: the projected columns, in order
	vector<string> stream_names;
	vector<LogicalType> stream_types;
	//! the scan's table filters, applied again to every produced chunk (DuckDB drops the copies above
	//! the scan); null without filters
	optional_ptr<TableFilterSet> filters;
	//! the filters hold state that changes while the query runs: rebuild their expression per chunk
	bool has_dynamic_filter = false;

	idx_t MaxThreads() const override;
};

struct QuarrixLocalState : public ArrowScanLocalState {
	QuarrixLocalState(unique_ptr<ArrowArrayWrapper> current_chunk, ClientContext &context);
	~QuarrixLocalState() override;

	unique_ptr<ArrowArrayStreamWrapper> segment_stream;
	bool done = false;

	//! this thread's own copy of the storage settings (their C view is rebuilt in place)
	QuarrixS3Config s3_config;
	//! the table filters as one predicate over the scanned chunk, and its executor
	unique_ptr<Expression> filter_expression;
	unique_ptr<ExpressionExecutor> filter_executor;
};

//! Steps 2 and 3 of the extension's load: the function sets read_quarrix and quarrix_search.
void RegisterQuarrixScanFunctions(ExtensionLoader &loader);

//! Fills `bind` from the index's Arrow schema (`quarrix_get_schema`), with the storage settings of
//! `bind.index_path` taken from the secrets first; throws the call site's IOException, or
//! InvalidInputException for an index without columns. `bind.index_path` must already be a checked
//! location.
void BindIndexSchema(ClientContext &context, QuarrixBindData &bind);

//! The table function over an attached index ("quarrix_table_scan"): the scan, init and push-down
//! callbacks of read_quarrix, without arguments or bind.
TableFunction MakeQuarrixTableScan();

//! quarrix_search's first argument: the name of an attached quarrix database (its location as ATTACH
//! named it, `checked` checked again for this use), or else a path, checked now (NameSqlPath).
SqlPath SearchIndexLocation(ClientContext &context, const std::string &argument);

unique_ptr<FunctionData> ReadQuarrixBind(ClientContext &context, TableFunctionBindInput &input,
                                         vector<LogicalType> &return_types, vector<string> &names);
unique_ptr<FunctionData> QuarrixSearchBind(ClientContext &context, TableFunctionBindInput &input,
                                           vector<LogicalType> &return_types, vector<string> &names);
unique_ptr<GlobalTableFunctionState> QuarrixScanInitGlobal(ClientContext &context, TableFunctionInitInput &input);
unique_ptr<LocalTableFunctionState> QuarrixScanInitLocal(ExecutionContext &context, TableFunctionInitInput &input,
                                                         GlobalTableFunctionState *global_state);
void QuarrixScanFunction(ClientContext &context, TableFunctionInput &input, DataChunk &output);
//! The virtual columns of the scans: only the empty column (count(*) reads no index column).
virtual_column_map_t QuarrixVirtualColumns(ClientContext &context, optional_ptr<FunctionData> bind_data);

//! A batch is read by position: refuses (InvalidInputException) a batch whose columns are not the
//! projected ones in number, or one of whose columns is missing or of another length.
void CheckQuarrixBatch(const QuarrixGlobalState &global, const ArrowArray &batch);

//! ["a","b"]: the names of the scanned index columns, in scan order (virtual columns left out).
std::string BuildProjectionJson(const vector<column_t> &column_ids, const vector<string> &names);

} // namespace duckdb
