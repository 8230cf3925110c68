/*
 * Binds and runs the table functions that read an index through the client's Arrow streams.
 * Binding settles the location and reads the schema of one index. Global init then maps scanned
 * columns to stream columns and either opens one shared stream or lets threads claim segments by
 * number. Each thread fetches a batch, converts it in vector-sized pieces, applies the table
 * filters and emits the rows that remain. Threads share the global state: a lock guards the shared
 * stream, and an atomic counter hands out the segments.
 */
#include "database/quarrix_extension/index_scan.hpp"

#include "database/quarrix_extension/client_call.hpp"
#include "database/quarrix_extension/json_text.hpp"
#include "database/quarrix_extension/scan_limit.hpp"
#include "database/quarrix_extension/scan_request.hpp"
#include "database/quarrix_extension/sql_paths.hpp"
#include "database/quarrix_extension/storage_extension_info.hpp"

#include "duckdb/common/string_util.hpp"
#include "duckdb/execution/expression_executor.hpp"
#include "duckdb/function/table/arrow/arrow_duck_schema.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"
#include "duckdb/planner/expression/bound_conjunction_expression.hpp"
#include "duckdb/planner/expression/bound_reference_expression.hpp"
#include "duckdb/planner/filter/conjunction_filter.hpp"
#include "duckdb/planner/filter/optional_filter.hpp"
#include "duckdb/planner/filter/struct_filter.hpp"

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

#include <glob.h>

namespace duckdb {

namespace {

// Compared only with the last name of a search schema; a match marks that column as the score.
constexpr const char *kScoreColumn = "_score";

//! The attached index of `argument` as ATTACH named it; an empty `checked` when it names none. The name is
//! the catalog's: a tenant's own databases are stored under its prefix, another tenant's prefixed name is
//! refused as the catalog refuses it, and a database outside the connection's access scope stays out of
//! reach.
SqlPath AttachedIndexPath(ClientContext &context, const std::string &argument) {
	auto &config = DBConfig::GetConfig(context);
	for (auto &entry : config.storage_extensions) {
		if (!StringUtil::CIEquals(entry.first, "quarrix") || !entry.second) {
			continue;
		}
		auto info = dynamic_cast<QuarrixStorageExtensionInfo *>(entry.second->storage_info.get());
		if (!info) {
			continue;
		}
		// The lookup uses the stored name, while GetDatabase below gets the argument as the user
		// wrote it.
		const auto stored = TenantMapDatabaseName(context, argument);
		auto path = LookupAttachedIndexPath(*info, stored);
		if (!path.checked.empty()) {
			// the catalog's own checks of the name (tenant and scope rules); refusals pass through
			DatabaseManager::Get(context).GetDatabase(context, argument);
		}
		return path;
	}
	// Reached when no registered "quarrix" storage extension carries the expected info type.
	// SearchIndexLocation then treats the argument as a path.
	return SqlPath();
}

bool IsPathArgument(const std::string &argument) {
	return argument.empty() || argument[0] == '/' || argument[0] == '.' || argument.find('/') != std::string::npos;
}

// Walks the filter tree, because a dynamic filter can sit below optional, AND, OR and struct
// filters. One hit anywhere is enough: ApplyTableFilters then rebuilds its predicate for each
// chunk instead of keeping the first one.
bool HasDynamicFilter(const TableFilter &filter) {
	switch (filter.filter_type) {
	case TableFilterType::DYNAMIC_FILTER:
		return true;
	case TableFilterType::OPTIONAL_FILTER: {
		auto &child = filter.Cast<OptionalFilter>().child_filter;
		// An optional filter may have no child, which counts as not dynamic.
		return child && HasDynamicFilter(*child);
	}
	case TableFilterType::CONJUNCTION_AND:
		for (auto &child : filter.Cast<ConjunctionAndFilter>().child_filters) {
			if (HasDynamicFilter(*child)) {
				return true;
			}
		}
		return false;
	case TableFilterType::CONJUNCTION_OR:
		for (auto &child : filter.Cast<ConjunctionOrFilter>().child_filters) {
			if (HasDynamicFilter(*child)) {
				return true;
			}
		}
		return false;
	case TableFilterType::STRUCT_EXTRACT:
		return HasDynamicFilter(*filter.Cast<StructFilter>().child_filter);
	default:
		return false;
	}
}

// Null goes to the client when the scan reads no stream column, since projection_json is not built
// in that case. The pointer borrows the global state's string and must not outlive it.
const char *ProjectionOrNull(const QuarrixGlobalState &global) {
	return global.has_projection ? global.projection_json.c_str() : nullptr;
}

//! The stream's schema must be the projection the scan was bound for: the batches are read by
//! position with the bound Arrow types.
void CheckStreamSchema(ClientContext &context, const QuarrixGlobalState &global, ArrowArrayStreamWrapper &stream) {
	// Without a projection ConvertBatch reads no stream child by position, so there is nothing to
	// compare.
	if (!global.has_projection) {
		return;
	}
	auto &raw = stream.arrow_array_stream;
	ArrowSchemaWrapper schema;
	if (!raw.get_schema || raw.get_schema(&raw, &schema.arrow_schema) != 0) {
		const char *text = raw.get_last_error ? raw.get_last_error(&raw) : nullptr;
		throw InvalidInputException("quarrix scan: the stream's schema cannot be read: %s",
		                            text ? text : "unknown error");
	}
	auto &root = schema.arrow_schema;
	// In the Arrow C interface a null `release` marks a structure as already released, so its
	// children must not be read.
	if (!root.release) {
		throw InvalidInputException("quarrix scan: the stream's schema was released");
	}
	const idx_t expected = global.stream_names.size();
	// The sign is tested before the cast, which would turn a negative count into a huge unsigned
	// one.
	if (root.n_children < 0 || static_cast<idx_t>(root.n_children) != expected ||
	    (expected > 0 && !root.children)) {
		throw InvalidInputException("quarrix scan: the stream has %lld columns, the scan was bound for %llu",
		                            static_cast<long long>(root.n_children), static_cast<unsigned long long>(expected));
	}
	auto &config = DBConfig::GetConfig(context);
	for (idx_t i = 0; i < expected; i++) {
		auto child = root.children[i];
		if (!child || !child->release) {
			throw InvalidInputException("quarrix scan: column %llu of the stream's schema is missing",
			                            static_cast<unsigned long long>(i));
		}
		std::string name = child->name ? child->name : "";
		// Order counts as well as names: if the scan was bound for a, b and the stream delivers b,
		// a, it is refused at column 0.
		if (name != global.stream_names[i]) {
			throw InvalidInputException("quarrix scan: the stream's column %llu is '%s', the scan was bound for '%s'",
			                            static_cast<unsigned long long>(i), name, global.stream_names[i]);
		}
		auto type = ArrowType::GetArrowLogicalType(config, *child)->GetDuckType();
		if (type != global.stream_types[i]) {
			throw InvalidInputException("quarrix scan: the stream's column '%s' is %s, the scan was bound for %s", name,
			                            type.ToString(), global.stream_types[i].ToString());
		}
	}
}

} // namespace

// Runs on each non-empty batch before ConvertBatch indexes its children. Length and offset are
// checked even without a projection, because QuarrixScanFunction still takes its row count from
// the length.
void CheckQuarrixBatch(const QuarrixGlobalState &global, const ArrowArray &batch) {
	if (batch.length < 0 || batch.offset < 0) {
		throw InvalidInputException("quarrix scan: batch with a negative length or offset");
	}
	if (!global.has_projection) {
		return;
	}
	const idx_t expected = global.stream_names.size();
	if (batch.n_children < 0 || static_cast<idx_t>(batch.n_children) != expected || !batch.children) {
		throw InvalidInputException("quarrix scan: batch has %lld columns, the scan was bound for %llu",
		                            static_cast<long long>(batch.n_children), static_cast<unsigned long long>(expected));
	}
	for (idx_t i = 0; i < expected; i++) {
		auto child = batch.children[i];
		if (!child || !child->release) {
			throw InvalidInputException("quarrix scan: column '%s' is missing from a batch", global.stream_names[i]);
		}
		// Rows are read from the children up to the batch's length, so a child of 900 rows in a
		// batch of 1000 would be read past its end.
		if (child->length != batch.length) {
			throw InvalidInputException("quarrix scan: column '%s' has %lld rows in a batch of %lld",
			                            global.stream_names[i], static_cast<long long>(child->length),
			                            static_cast<long long>(batch.length));
		}
	}
}

namespace {

//! The stream's next batch; a failing producer raises its own error text.
shared_ptr<ArrowArrayWrapper> StreamNext(ArrowArrayStreamWrapper &stream) {
	// The wrapper owns the array from here on. A successful call that leaves `release` null is the
	// end of the stream, not an error, and TakeBatch tests for it.
	auto batch = make_shared_ptr<ArrowArrayWrapper>();
	auto &raw = stream.arrow_array_stream;
	if (raw.get_next(&raw, &batch->arrow_array) != 0) {
		const char *text = raw.get_last_error ? raw.get_last_error(&raw) : nullptr;
		throw InvalidInputException("arrow_scan: get_next failed(): %s", text ? text : "unknown error");
	}
	return batch;
}

//! Makes the stream's next non-empty batch current; false at the end (the end batch becomes current).
bool TakeBatch(const QuarrixGlobalState &global, ArrowArrayStreamWrapper &stream, QuarrixLocalState &local) {
	// The row offset and the column states belong to the previous batch. Without the reset, the
	// new batch would be read from the old offset.
	local.Reset();
	auto batch = StreamNext(stream);
	// A live array of length 0 is not the end of the stream; only a released one is. Batches of 0,
	// 0 and 500 rows lead straight to the one with 500.
	while (batch->arrow_array.release && batch->arrow_array.length == 0) {
		batch = StreamNext(stream);
	}
	if (batch->arrow_array.release) {
		CheckQuarrixBatch(global, batch->arrow_array);
	}
	local.chunk = std::move(batch);
	return local.chunk->arrow_array.release != nullptr;
}

// The lock covers the whole fetch, since an Arrow stream does not allow concurrent calls. Once the
// stream has ended, `done` keeps later callers from asking it again.
bool NextSharedBatch(QuarrixGlobalState &global, QuarrixLocalState &local) {
	lock_guard<mutex> guard(global.lock);
	if (global.done) {
		return false;
	}
	if (!TakeBatch(global, *global.stream, local)) {
		global.done = true;
		return false;
	}
	return true;
}

// Drains this thread's current segment, then claims further ones until a segment yields rows or
// none is left. With three segments and two threads, one thread may read 0 and 2 while the other
// reads 1.
bool ScanNextSegment(ClientContext &context, QuarrixGlobalState &global, QuarrixLocalState &local) {
	if (local.segment_stream && TakeBatch(global, *local.segment_stream, local)) {
		return true;
	}
	while (true) {
		// fetch_add returns the value before the increment, so no two threads get the same
		// segment. The counter runs on past the end: with segment_count 3, ordinals 0 to 2 are
		// read, and 3 or more ends the thread.
		const int64_t ordinal = global.next_segment.fetch_add(1);
		if (ordinal >= global.segment_count) {
			local.done = true;
			local.segment_stream.reset();
			return false;
		}
		// each stream opens the index again: a tenant's path must still lead where the scan started
		if (global.location.ResolvedAtEachUse() && CheckSqlPathAtUse(context, global.location) != global.index_path) {
			throw IOException("The quarrix index \"%s\" changed its location while the statement read it",
			                  global.location.written);
		}
		auto stream = make_uniq<ArrowArrayStreamWrapper>();
		const QuarrixS3Options *options = local.s3_config.CView();
		const auto segment = static_cast<uint32_t>(ordinal);
		int32_t status;
		// Segments are read one by one only when there is no limit, so global.limit is -1 in this
		// search call and does not act as a cap per segment.
		if (global.is_search) {
			status = quarrix_segment_search_stream(global.index_path.c_str(), segment, global.query.c_str(),
			                                       ProjectionOrNull(global), global.limit, &stream->arrow_array_stream,
			                                       options);
		} else {
			status = quarrix_segment_scan_stream(global.index_path.c_str(), segment, global.request_json.c_str(),
			                                     ProjectionOrNull(global), &stream->arrow_array_stream, options);
		}
		if (status != 0) {
			ThrowClientFailure<IOException>("quarrix segment scan start failed: %s");
		}
		// Checked before the stream becomes current, so that no batch is taken from a stream whose
		// columns differ from the bound ones.
		CheckStreamSchema(context, global, *stream);
		local.segment_stream = std::move(stream);
		// A segment without rows sends the loop on to the next ordinal instead of ending the
		// thread.
		if (TakeBatch(global, *local.segment_stream, local)) {
			return true;
		}
	}
}

// False means that this thread gets no more rows. The per-segment path records its end in
// local.done, the shared path in global.done under the lock.
bool FetchNextBatch(ClientContext &context, QuarrixGlobalState &global, QuarrixLocalState &local) {
	if (local.done) {
		return false;
	}
	return global.per_segment ? ScanNextSegment(context, global, local) : NextSharedBatch(global, local);
}

//! Converts `target.size()` rows of the current batch from `chunk_offset` into `target`, one vector per
//! scanned column: stream columns through the engine's Arrow conversion, the others as NULL.
void ConvertBatch(const QuarrixBindData &bind, const QuarrixGlobalState &global, QuarrixLocalState &local,
                  DataChunk &target) {
	auto &columns = bind.arrow_table.GetColumns();
	auto &parent = local.chunk->arrow_array;
	for (idx_t i = 0; i < target.ColumnCount(); i++) {
		auto &vector = target.data[i];
		const auto &source = global.sources[i];
		if (source.stream_child == DConstants::INVALID_INDEX) {
			// A constant vector holds a single value for the whole chunk, so one NULL covers it at
			// any row count.
			vector.SetVectorType(VectorType::CONSTANT_VECTOR);
			ConstantVector::SetNull(vector, true);
			continue;
		}
		// The array is found by its place in the projected stream, but the type and the state by
		// the column's place in the full schema. Mixing up the two would decode a column with
		// another column's type.
		auto &array = *parent.children[source.stream_child];
		auto &arrow_type = *columns.at(source.column);
		auto &array_state = local.GetState(source.column);
		// Converted vectors can point into the batch's buffers instead of copying them. The shared
		// reference keeps those buffers alive after local.chunk has moved on to the next batch.
		if (!array_state.owned_data) {
			array_state.owned_data = local.chunk;
		}
		switch (arrow_type.GetPhysicalType()) {
		case ArrowArrayPhysicalType::DICTIONARY_ENCODED:
			ArrowToDuckDBConversion::ColumnArrowToDuckDBDictionary(vector, array, local.chunk_offset, array_state,
			                                                       target.size(), arrow_type);
			break;
		case ArrowArrayPhysicalType::RUN_END_ENCODED:
			ArrowToDuckDBConversion::ColumnArrowToDuckDBRunEndEncoded(vector, array, local.chunk_offset, array_state,
			                                                          target.size(), arrow_type);
			break;
		case ArrowArrayPhysicalType::DEFAULT:
			// The NULL mask is set apart from the values and takes the batch's own offset into
			// account; -1 says that no nested offset applies.
			ArrowToDuckDBConversion::SetValidityMask(vector, array, local.chunk_offset, target.size(), parent.offset,
			                                         -1);
			ArrowToDuckDBConversion::ColumnArrowToDuckDB(vector, array, local.chunk_offset, array_state, target.size(),
			                                             arrow_type);
			break;
		default:
			throw NotImplementedException("ArrowArrayPhysicalType not recognized");
		}
	}
}

//! The scan's table filters as one predicate over the scanned chunk (a filter's key is the position of
//! its column in the chunk).
unique_ptr<Expression> BuildFilterExpression(const TableFilterSet &filters, const DataChunk &target) {
	vector<unique_ptr<Expression>> parts;
	for (auto &entry : filters.filters) {
		if (entry.first >= target.ColumnCount()) {
			throw InternalException("quarrix scan: a table filter refers to column %llu of %llu",
			                        static_cast<unsigned long long>(entry.first),
			                        static_cast<unsigned long long>(target.ColumnCount()));
		}
		// The key counts scanned columns, not the index's columns: with column ids 7 and 2, a
		// filter with key 1 applies to column 2.
		BoundReferenceExpression column(target.data[entry.first].GetType(), entry.first);
		parts.push_back(entry.second->ToExpression(column));
	}
	// A single filter is returned as it is, and several are joined with AND. The set must not be
	// empty; ApplyTableFilters returns early in that case.
	if (parts.size() == 1) {
		return std::move(parts[0]);
	}
	auto conjunction = make_uniq<BoundConjunctionExpression>(ExpressionType::CONJUNCTION_AND);
	for (auto &part : parts) {
		conjunction->children.push_back(std::move(part));
	}
	return std::move(conjunction);
}

//! Keeps only the rows of `target` that satisfy every table filter: the engine removes pushed filters
//! from above the scan, and the index only narrows its answer, so this is what makes the result exact.
void ApplyTableFilters(const QuarrixGlobalState &global, QuarrixLocalState &local, DataChunk &target) {
	if (!global.filters || global.filters->filters.empty() || target.size() == 0) {
		return;
	}
	// The predicate is normally built for the first chunk and reused. A dynamic filter can change
	// its bound while the scan runs, so both expression and executor are then renewed for each
	// chunk.
	if (!local.filter_executor || global.has_dynamic_filter) {
		local.filter_expression = BuildFilterExpression(*global.filters, target);
		// The executor refers to the expression without owning it, so the local state has to keep
		// both.
		local.filter_executor = make_uniq<ExpressionExecutor>(local.context, *local.filter_expression);
	}
	SelectionVector selection(STANDARD_VECTOR_SIZE);
	const idx_t kept = local.filter_executor->SelectExpression(target, selection);
	// If all rows pass, the chunk is left untouched. If only rows 0 and 3 of four pass, `kept` is
	// 2 and the slice leaves those two; with none, the chunk becomes empty and the caller reads
	// on.
	if (kept != target.size()) {
		target.Slice(selection, kept);
	}
}

// Reads a required text argument; `what` only names it in the error. An empty text is accepted,
// and as a query it selects the plain scan in QuarrixScanInitGlobal.
std::string SearchArgumentText(const Value &value, const char *what) {
	if (value.IsNull()) {
		throw InvalidInputException("quarrix_search %s must not be NULL", what);
	}
	return StringValue::Get(value);
}

// Looks only for the pattern characters and expands nothing. QuarrixScanInitGlobal uses the same
// test to keep a glob on one shared stream.
bool IsGlob(const std::string &path) {
	return path.find_first_of("*?[") != std::string::npos;
}

//! The index whose schema stands for `path`: the path itself, or a local glob's first match in
//! sorted order.
std::string SchemaLocation(const std::string &path) {
	// An S3 pattern goes to the client as written, because glob() sees only the local file system.
	if (!IsGlob(path) || StringUtil::StartsWith(path, "s3://")) {
		return path;
	}
	glob_t matches;
	// GLOB_ERR makes an unreadable directory fail the call instead of giving a partial list.
	// Sorting is glob's default, so matches b and a give a as the first.
	const int status = glob(path.c_str(), GLOB_ERR, nullptr, &matches);
	std::string first;
	if (status == 0 && matches.gl_pathc > 0) {
		// Copied before globfree releases the list of paths.
		first = matches.gl_pathv[0];
	}
	globfree(&matches);
	if (first.empty()) {
		throw IOException("quarrix_get_schema failed: no index matches '%s'", path);
	}
	return first;
}

// Turns the client's schema into the bound names and types, and fills arrow_table, from which
// ConvertBatch later takes its Arrow types. A schema without columns is refused here, so later
// code can rely on at least one name.
void FillFromSchema(ClientContext &context, QuarrixBindData &bind) {
	auto &root = bind.schema_root.arrow_schema;
	if (root.n_children < 0 || (root.n_children > 0 && !root.children)) {
		throw InvalidInputException("quarrix index at '%s' has an unreadable schema", bind.index_path);
	}
	ArrowTableFunction::PopulateArrowTableSchema(DBConfig::GetConfig(context), bind.arrow_table, root);
	bind.names = bind.arrow_table.GetNames();
	bind.types = bind.arrow_table.GetTypes();
	if (bind.names.empty()) {
		throw InvalidInputException("quarrix index at '%s' has no columns", bind.index_path);
	}
}

} // namespace

// A segment is read by one thread from start to end, so more threads than segments would find no
// work. A shared stream gets a single thread.
idx_t QuarrixGlobalState::MaxThreads() const {
	return per_segment ? static_cast<idx_t>(segment_count) : 1;
}

QuarrixLocalState::QuarrixLocalState(unique_ptr<ArrowArrayWrapper> current_chunk, ClientContext &context)
    : ArrowScanLocalState(std::move(current_chunk), context) {
}

QuarrixLocalState::~QuarrixLocalState() {
	// Closed explicitly while s3_config still exists, since the stream was opened with a view of
	// those settings.
	segment_stream.reset();
}

// An attached index takes precedence over a path with the same bare name: "logs" means the
// attached database if there is one, and otherwise the path "logs". A refusal by the catalog
// passes through and does not fall back to the path.
SqlPath SearchIndexLocation(ClientContext &context, const std::string &argument) {
	if (!IsPathArgument(argument)) {
		auto attached = AttachedIndexPath(context, argument);
		if (!attached.checked.empty()) {
			attached.checked = CheckSqlPathAtUse(context, attached);
			return attached;
		}
	}
	return NameSqlPath(context, argument, SqlPathUse::READ);
}

// Lists the names in the order of the ids, which CheckStreamSchema later expects from the stream.
// With names ts, msg, level and ids 2, row id, 0 the result is ["level","ts"]; row ids and ids
// past the schema are left out.
std::string BuildProjectionJson(const vector<column_t> &column_ids, const vector<string> &names) {
	std::string json = "[";
	bool first = true;
	for (auto id : column_ids) {
		if (IsRowIdColumnId(id) || id >= names.size()) {
			continue;
		}
		if (!first) {
			json += ",";
		}
		first = false;
		json += "\"" + JsonEscape(names[id]) + "\"";
	}
	return json + "]";
}

// Needs bind.index_path to be set, as the S3 settings and the schema are both looked up from it.
void BindIndexSchema(ClientContext &context, QuarrixBindData &bind) {
	bind.s3_config = S3ConfigFromSecrets(context, bind.index_path);
	// The client reads the schema of one index: a glob's is that of its first index (the scan checks
	// that every index of the set has the same).
	const std::string schema_path = SchemaLocation(bind.index_path);
	if (quarrix_get_schema(schema_path.c_str(), &bind.schema_root.arrow_schema, bind.s3_config.CView()) != 0) {
		ThrowClientFailure<IOException>("quarrix_get_schema failed: %s");
	}
	FillFromSchema(context, bind);
}

unique_ptr<FunctionData> ReadQuarrixBind(ClientContext &context, TableFunctionBindInput &input,
                                         vector<LogicalType> &return_types, vector<string> &names) {
	auto bind = make_uniq<QuarrixBindData>();
	if (input.inputs[0].IsNull()) {
		throw InvalidInputException("read_quarrix path must not be NULL");
	}
	const std::string path = StringValue::Get(input.inputs[0]);
	if (input.inputs.size() > 1 && !input.inputs[1].IsNull()) {
		// A NULL limit counts as none given, and 0 is accepted. Negative input is refused, which
		// leaves -1 free to mean "no limit" further on.
		bind->limit = input.inputs[1].GetValue<int64_t>();
		if (bind->limit < 0) {
			throw InvalidInputException("read_quarrix limit must be non-negative");
		}
	}
	bind->location = NameSqlPath(context, path, SqlPathUse::READ);
	bind->index_path = bind->location.checked;
	BindIndexSchema(context, *bind);
	names = bind->names;
	return_types = bind->types;
	return std::move(bind);
}

// Works like ReadQuarrixBind, but also accepts the name of an attached index and asks for the
// search schema, which may end in a score column.
unique_ptr<FunctionData> QuarrixSearchBind(ClientContext &context, TableFunctionBindInput &input,
                                           vector<LogicalType> &return_types, vector<string> &names) {
	auto bind = make_uniq<QuarrixBindData>();
	const std::string argument = SearchArgumentText(input.inputs[0], "index");
	bind->query = SearchArgumentText(input.inputs[1], "query");
	if (input.inputs.size() > 2 && !input.inputs[2].IsNull()) {
		bind->limit = input.inputs[2].GetValue<int64_t>();
		if (bind->limit < 0) {
			throw InvalidInputException("quarrix_search limit must be non-negative");
		}
	}
	bind->location = SearchIndexLocation(context, argument);
	bind->index_path = bind->location.checked;
	bind->s3_config = S3ConfigFromSecrets(context, bind->index_path);
	const std::string schema_path = SchemaLocation(bind->index_path);
	if (quarrix_get_search_schema(schema_path.c_str(), &bind->schema_root.arrow_schema,
	                              bind->s3_config.CView()) != 0) {
		ThrowClientFailure<IOException>("quarrix_get_search_schema failed: %s");
	}
	FillFromSchema(context, *bind);
	// FillFromSchema has already refused an empty schema, so back() is valid. Only the last place
	// counts, because QuarrixScanInitGlobal assumes the score sits there.
	bind->has_score_column = bind->names.back() == kScoreColumn;
	names = bind->names;
	return_types = bind->types;
	return std::move(bind);
}

// The order of steps matters: the column mapping decides the projection, the filters and limit go
// into the request, and only then can a stream be opened, because the client receives all of these
// texts at the start.
unique_ptr<GlobalTableFunctionState> QuarrixScanInitGlobal(ClientContext &context, TableFunctionInitInput &input) {
	auto &bind = input.bind_data->Cast<QuarrixBindData>();
	auto global = make_uniq<QuarrixGlobalState>();
	global->is_search = !bind.query.empty();
	// a prepared statement runs again without a new bind: the index is checked for this run
	global->location = bind.location;
	global->index_path = CheckSqlPathAtUse(context, bind.location);
	global->s3_config = S3ConfigFromSecrets(context, global->index_path);

	// Which scanned column comes from which stream column. The scan path has no score: a search schema's
	// score is NULL there (quarrix_search with an empty query).
	const idx_t score_column = bind.has_score_column ? bind.names.size() - 1 : DConstants::INVALID_INDEX;
	vector<column_t> projected_ids;
	for (auto id : input.column_ids) {
		QuarrixColumnSource source;
		// Row ids and virtual columns have ids past the schema's names, so they get no stream
		// column, and neither does the score in a plain scan. ConvertBatch fills them with NULL.
		const bool from_stream = id < bind.names.size() && !(id == score_column && !global->is_search);
		if (from_stream) {
			// Stream columns are numbered in scan order: column ids 4, row id, 1 give child 0 for
			// column 4, no child for the row id, and child 1 for column 1.
			source.stream_child = global->stream_names.size();
			source.column = id;
			global->stream_names.push_back(bind.names[id]);
			global->stream_types.push_back(bind.types[id]);
			projected_ids.push_back(id);
		}
		global->sources.push_back(source);
	}
	global->has_projection = !projected_ids.empty();
	if (global->has_projection) {
		global->projection_json = BuildProjectionJson(projected_ids, bind.names);
	}

	// The limit counts rows that satisfy every condition: with conditions, a LIMIT above them counts.
	if (!global->is_search && bind.limit >= 0 && !bind.limit_checked) {
		throw ScanLimitRefusal("with the optimizer disabled, which places it after the query's conditions");
	}
	// A limit that already sits in the plan must not also be applied by the index, which would
	// count rows before all conditions are checked. A limit of 10 is then sent as -1, and
	// otherwise as 10.
	const int64_t index_limit = bind.limit_in_plan ? -1 : bind.limit;
	global->filters = input.filters;
	if (global->filters) {
		for (auto &entry : global->filters->filters) {
			global->has_dynamic_filter = global->has_dynamic_filter || HasDynamicFilter(*entry.second);
		}
	}

	if (global->is_search) {
		global->query = bind.query;
		global->limit = bind.limit;
	} else {
		// count_only only when no column is read: then no predicate is left to check on this side
		global->request_json = BuildSearchRequest(input.filters, input.column_indexes, bind.names,
		                                          bind.pushed_filters, index_limit, !global->has_projection);
	}

	// One stream per segment when the whole of a multi-segment index is read; otherwise one shared stream.
	QuarrixS3Config settings = global->s3_config;
	// The view is taken from a local copy that lives until this function returns. Threads that
	// open segments take a view of their own copy in the same way.
	const QuarrixS3Options *options = settings.CView();
	int64_t segments = 1;
	// With a limit the scan reads one shared stream whatever the count: it is asked only when it decides.
	const int64_t stream_limit = global->is_search ? bind.limit : index_limit;
	// A glob can stand for several indexes, so it is not asked for a segment count.
	if (stream_limit == -1 && !IsGlob(global->index_path)) {
		segments = quarrix_segment_count(global->index_path.c_str(), options);
		// A failed count does not fail the scan. The pending error text is taken and dropped, and
		// the shared stream is tried instead, which throws if it cannot start either.
		if (segments < 0) {
			TakeClientError();
			segments = 1;
		}
	}
	// Here no stream is opened yet: with four segments, up to four threads open their own in
	// ScanNextSegment. A count of 0 or 1 goes to the shared stream below.
	if (stream_limit == -1 && segments > 1) {
		global->per_segment = true;
		global->segment_count = segments;
	} else {
		global->per_segment = false;
		global->segment_count = 1;
		auto stream = make_uniq<ArrowArrayStreamWrapper>();
		int32_t status;
		if (global->is_search) {
			status = quarrix_search_stream(global->index_path.c_str(), global->query.c_str(), ProjectionOrNull(*global),
			                               global->limit, &stream->arrow_array_stream, options);
		} else {
			status = quarrix_scan_stream(global->index_path.c_str(), global->request_json.c_str(),
			                             ProjectionOrNull(*global), &stream->arrow_array_stream, options);
		}
		if (status != 0) {
			ThrowClientFailure<IOException>("quarrix scan start failed: %s");
		}
		CheckStreamSchema(context, *global, *stream);
		global->stream = std::move(stream);
	}

	// Projection ids mean that the output takes only some of the scanned columns. The scan then
	// fills all_columns first, which needs the type of each scanned column in the order of
	// column_ids.
	if (!input.projection_ids.empty()) {
		global->projection_ids = input.projection_ids;
		for (auto id : input.column_ids) {
			if (IsRowIdColumnId(id)) {
				global->scanned_types.push_back(LogicalType::ROW_TYPE);
			} else if (id < bind.types.size()) {
				global->scanned_types.push_back(bind.types[id]);
			} else {
				// Any other id past the schema, such as the empty virtual column, gets the type
				// that QuarrixVirtualColumns declares.
				global->scanned_types.push_back(LogicalType::BOOLEAN);
			}
		}
	}
	return std::move(global);
}

unique_ptr<LocalTableFunctionState> QuarrixScanInitLocal(ExecutionContext &context, TableFunctionInitInput &input,
                                                         GlobalTableFunctionState *global_state) {
	auto &global = global_state->Cast<QuarrixGlobalState>();
	auto local = make_uniq<QuarrixLocalState>(make_uniq<ArrowArrayWrapper>(), context.client);
	local->column_ids = input.column_ids;
	local->s3_config = global.s3_config;
	if (!global.projection_ids.empty()) {
		local->all_columns.Initialize(context.client, global.scanned_types);
	}
	// The first batch is fetched here because QuarrixScanFunction reads the current chunk's length
	// at once. A null state means there was nothing for this thread, and the scan function then
	// returns with no rows.
	if (!FetchNextBatch(context.client, global, *local)) {
		return nullptr;
	}
	return std::move(local);
}

void QuarrixScanFunction(ClientContext &context, TableFunctionInput &input, DataChunk &output) {
	if (!input.local_state) {
		return;
	}
	auto &bind = input.bind_data->Cast<QuarrixBindData>();
	auto &global = input.global_state->Cast<QuarrixGlobalState>();
	auto &local = input.local_state->Cast<QuarrixLocalState>();
	const bool project = !global.projection_ids.empty();
	// A batch whose rows all fail the table filters yields nothing: go on until a row is kept or the end.
	while (!local.done) {
		if (local.chunk_offset >= static_cast<idx_t>(local.chunk->arrow_array.length)) {
			if (!FetchNextBatch(context, global, local)) {
				return;
			}
		}
		// Emits at most one vector at a time: with a vector size of 2048, a batch of 5000 rows is
		// read as 2048, 2048 and 904.
		const idx_t rows = MinValue<idx_t>(STANDARD_VECTOR_SIZE,
		                                   static_cast<idx_t>(local.chunk->arrow_array.length) - local.chunk_offset);
		DataChunk &target = project ? local.all_columns : output;
		target.Reset();
		target.SetCardinality(rows);
		ConvertBatch(bind, global, local, target);
		ApplyTableFilters(global, local, target);
		// Advances by the rows read, not the rows kept; otherwise filtered rows would be read
		// again.
		local.chunk_offset += rows;
		if (project) {
			// The output refers to the chunk only after filtering, since a filter may need a
			// column that the output leaves out.
			output.ReferenceColumns(local.all_columns, global.projection_ids);
		}
		// An empty chunk would tell the engine that the scan has ended, so control returns only
		// with rows or at the real end.
		if (output.size() > 0) {
			output.Verify();
			return;
		}
		output.Reset();
	}
}

// Offers the empty column so that a query such as count(*) need not read a stream column. Its id
// lies past the schema, so it is filled with NULL and only the number of rows matters.
virtual_column_map_t QuarrixVirtualColumns(ClientContext &, optional_ptr<FunctionData>) {
	virtual_column_map_t result;
	result.insert(make_pair(COLUMN_IDENTIFIER_EMPTY, TableColumn("", LogicalType::BOOLEAN)));
	return result;
}

namespace {

TableFunction MakeScanOverload(const std::string &name, vector<LogicalType> arguments, table_function_bind_t bind) {
	TableFunction function(name, std::move(arguments), QuarrixScanFunction, bind, QuarrixScanInitGlobal,
	                       QuarrixScanInitLocal);
	function.projection_pushdown = true;
	function.get_virtual_columns = QuarrixVirtualColumns;
	return function;
}

// Pushed table filters are checked again in ApplyTableFilters, so this belongs only on functions
// that run through QuarrixScanFunction. With filter_prune off, columns used only by filters stay
// in the scan's output.
void EnableFilterPushdown(TableFunction &function) {
	function.pushdown_complex_filter = QuarrixPushdownComplexFilter;
	function.filter_pushdown = true;
	function.filter_prune = false;
}

} // namespace

// Has no arguments and no bind function, so whoever plans the scan must supply the QuarrixBindData
// that the init functions cast to.
TableFunction MakeQuarrixTableScan() {
	auto function = MakeScanOverload("quarrix_table_scan", {}, nullptr);
	EnableFilterPushdown(function);
	return function;
}

void RegisterQuarrixScanFunctions(ExtensionLoader &loader) {
	TableFunctionSet read_set("read_quarrix");
	// One overload without a limit and one with it; ReadQuarrixBind tells them apart by the number
	// of inputs.
	for (auto arguments : {vector<LogicalType> {LogicalType::VARCHAR},
	                       vector<LogicalType> {LogicalType::VARCHAR, LogicalType::BIGINT}}) {
		auto function = MakeScanOverload("read_quarrix", arguments, ReadQuarrixBind);
		EnableFilterPushdown(function);
		read_set.AddFunction(function);
	}
	loader.RegisterFunction(read_set);

	TableFunctionSet search_set("quarrix_search");
	for (auto arguments : {vector<LogicalType> {LogicalType::VARCHAR, LogicalType::VARCHAR},
	                       vector<LogicalType> {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::BIGINT}}) {
		auto function = MakeScanOverload("quarrix_search", arguments, QuarrixSearchBind);
		// The search calls take a query, a projection and a limit but no filters, so conditions
		// stay above the scan. The limit counts hits before them: a limit of 10 with a WHERE
		// clause can return fewer than 10 rows.
		function.filter_pushdown = false;
		search_set.AddFunction(function);
	}
	loader.RegisterFunction(search_set);
}

} // namespace duckdb
