// native_arrow_stream(POINTER): the rows of an Arrow C stream that the embedding program hands over by
// its address. The stream stays the caller's: only get_schema (once, at bind) and get_next are called,
// never release.
#include "duckdb/function/table/native_arrow_stream.hpp"

#include "duckdb/common/arrow/arrow_wrapper.hpp"
#include "duckdb/common/atomic.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/function/table/arrow.hpp"
#include "duckdb/function/table/arrow/arrow_duck_schema.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/query_result.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"

#include <cstring>

namespace duckdb {

namespace {

// Bind fills this once and the scan only reads it afterwards. NativeArrowStreamBind asks the
// stream for its schema, checks it and turns it into column types. NativeArrowStreamInitGlobal
// passes the borrowed stream on to the global state. NativeArrowStreamScan then pulls batches
// through NextBatch, which checks each one against the schema kept here, and ConvertColumns writes
// their rows out in chunks of at most one vector. The schema must live as long as the scan, since
// the checks walk it again for each batch.
struct NativeArrowStreamBindData : public TableFunctionData {
	~NativeArrowStreamBindData() override = default;

	// Borrowed from the caller, who must keep the structure alive and unreleased until the scan
	// has ended.
	ArrowArrayStream *stream = nullptr;
	// Its size is the number of columns NextBatch demands of each batch.
	vector<LogicalType> types;
	vector<string> names;
	// Owned here: the wrapper calls the schema's release callback when the bind data goes, also
	// when bind throws halfway.
	ArrowSchemaWrapper schema;
	// Conversion types by column position; ConvertColumns looks them up with the same index it
	// uses for the batch's children.
	ArrowTableSchema arrow_table;
};

// MaxThreads is not overridden, so DuckDB's default of one scanning thread holds and get_next sees
// no concurrent calls. Raising it would need a lock around the fetch in NextBatch.
struct NativeArrowStreamGlobalState : public GlobalTableFunctionState {
	~NativeArrowStreamGlobalState() override = default;

	//! The caller's stream, borrowed: its callbacks are called on the caller's own structure (producers
	//! may check it or find their state through its address), and it is never released here.
	ArrowArrayStream *stream = nullptr;
	atomic<uint64_t> rows_read {0};
	// Set once the stream has reported its end, so that later scan calls return no rows without
	// calling get_next again.
	atomic<bool> done {false};
};

//! The batch being read (shared with the vectors that reference its buffers) and the position in it;
//! a batch longer than one output chunk is handed out over several scan calls.
struct NativeArrowStreamLocalState : public ArrowScanLocalState {
	// The scan starts on an empty wrapper whose array has no release callback; that is how the
	// first NativeArrowStreamScan call knows it must fetch a batch.
	explicit NativeArrowStreamLocalState(ClientContext &context)
	    : ArrowScanLocalState(make_uniq<ArrowArrayWrapper>(), context) {
	}
	~NativeArrowStreamLocalState() override = default;

	uint64_t rows_read = 0;
};

// Put in front of messages, and also searched for by RethrowPrefixed, so both uses must keep the
// same text.
constexpr const char *kPrefix = "native_arrow_stream: ";

//! Every engine error of the schema import or of a column's conversion reaches the caller as an
//! InvalidInputException that names this function.
[[noreturn]] void RethrowPrefixed(std::exception &ex) {
	// The raw message lacks the exception type in front, so the prefix test below can look at its
	// very start.
	ErrorData error(ex);
	auto message = error.RawMessage();
	// Errors from CheckSchemaNode carry the prefix already and pass through unchanged; without
	// this test they would get it twice.
	if (error.Type() == ExceptionType::INVALID_INPUT && StringUtil::StartsWith(message, kPrefix)) {
		throw InvalidInputException(message);
	}
	// The message goes in as an argument and not as the format, so a percent sign in it stays
	// plain text.
	throw InvalidInputException("%s%s", kPrefix, message);
}

//! Refuses a schema tree that cannot be read without touching a null or missing node.
void CheckSchemaNode(const ArrowSchema &schema, idx_t depth) {
	// The root is depth 0, so depth 64 still passes and 65 is refused. This bounds the recursion
	// even for a schema that points back to itself.
	if (depth > 64) {
		throw InvalidInputException("%sArrow schema is nested too deeply", kPrefix);
	}
	// MinimumBuffers and CheckArrayNode read the format without a null test of their own and rely
	// on this one.
	if (!schema.format) {
		throw InvalidInputException("%sArrow schema field has no format", kPrefix);
	}
	// A null children pointer is fine as long as the count is zero.
	if (schema.n_children < 0 || (schema.n_children > 0 && !schema.children)) {
		throw InvalidInputException("%sArrow schema field has invalid children", kPrefix);
	}
	for (int64_t i = 0; i < schema.n_children; i++) {
		if (!schema.children[i]) {
			throw InvalidInputException("%sArrow schema child %d is null", kPrefix, i);
		}
		CheckSchemaNode(*schema.children[i], depth + 1);
	}
	// A dictionary-encoded field keeps its value type in this separate node, which counts as one
	// level deeper.
	if (schema.dictionary) {
		CheckSchemaNode(*schema.dictionary, depth + 1);
	}
}

//! The engine's import of the stream's schema, with fields without a name called v<i> as the
//! engine's own Arrow scan names them.
void PopulateSchema(DBConfig &config, ArrowTableSchema &arrow_table, const ArrowSchema &schema) {
	// Names are gathered before any column is added, because removing duplicates needs the whole
	// list at once.
	vector<string> names;
	for (int64_t i = 0; i < schema.n_children; i++) {
		auto &child = *schema.children[i];
		string name = child.name ? string(child.name) : string();
		// A null name and an empty one are treated alike: fields named "", "x" and null become v0,
		// x and v2.
		if (name.empty()) {
			name = "v" + std::to_string(i);
		}
		names.push_back(std::move(name));
	}
	// Runs after the v<i> names are filled in, so a made-up name that collides with a real one is
	// resolved too, such as a first field called "v1" followed by an unnamed second.
	QueryResult::DeduplicateColumns(names);
	for (int64_t i = 0; i < schema.n_children; i++) {
		// Throws for a format the engine cannot import; bind catches that and adds the prefix.
		auto type = ArrowType::GetArrowLogicalType(config, *schema.children[i]);
		arrow_table.AddColumn(NumericCast<idx_t>(i), std::move(type), names[NumericCast<idx_t>(i)]);
	}
}

//! The number of buffers an array of the given format has at least (the conversion reads them by
//! position), or -1 where the format is left to the engine's own type check.
int64_t MinimumBuffers(const char *format) {
	// Nested formats start with '+'. Reading the next character is within bounds even for a lone
	// "+", where it is the terminator and falls to the default.
	if (format[0] == '+') {
		switch (format[1]) {
		case 's':
		case 'w':
			return 1;
		case 'l':
		case 'L':
		case 'm':
			return 2;
		case 'v':
			return 3;
		case 'r':
			return 0;
		case 'u':
			// A dense union ("+ud:") carries type ids and offsets, a sparse one only type ids.
			return format[2] == 'd' ? 2 : 1;
		default:
			return -1;
		}
	}
	switch (format[0]) {
	// A null column has no buffers, since its length says everything.
	case 'n':
		return 0;
	case 'z':
	case 'Z':
	case 'u':
	case 'U':
		return 3;
	case 'v':
		return 3;
	// Fixed-width values: a validity buffer, whose pointer may be null, and the values. A
	// dictionary-encoded column lands here as well, because its format is that of the indexes.
	case 'b':
	case 'c':
	case 'C':
	case 's':
	case 'S':
	case 'i':
	case 'I':
	case 'l':
	case 'L':
	case 'e':
	case 'f':
	case 'g':
	case 'w':
	case 'd':
	case 't':
		return 2;
	default:
		// With -1 the count comparison in CheckArrayNode cannot fail, as negative buffer counts
		// are refused just before it.
		return -1;
	}
}

//! Refuses an array tree whose shape does not follow its schema: every child the conversion reads
//! must exist, and a struct's children must be long enough for the struct's rows.
void CheckArrayNode(const ArrowArray &array, const ArrowSchema &schema, idx_t depth) {
	// A null_count of -1 is legal and means that the producer has not counted the nulls.
	if (array.length < 0 || array.offset < 0 || array.null_count < -1) {
		throw InvalidInputException("%sArrow array has a negative length or offset", kPrefix);
	}
	// The counts must match exactly, since the loop below uses one index for both the array's and
	// the schema's children.
	if (array.n_children != schema.n_children) {
		throw InvalidInputException("%sArrow array has %d children where its type has %d", kPrefix,
		                            array.n_children, schema.n_children);
	}
	if (array.n_children > 0 && !array.children) {
		throw InvalidInputException("%sArrow array has no children", kPrefix);
	}
	// For example, format "l" needs two buffers, so an int64 array that declares one is refused
	// before its values are read.
	if (array.n_buffers < 0 || (array.n_buffers > 0 && !array.buffers) ||
	    array.n_buffers < MinimumBuffers(schema.format)) {
		throw InvalidInputException("%sArrow array of format '%s' has %d buffers", kPrefix, schema.format,
		                            array.n_buffers);
	}
	// Struct children are read at the parent's own row positions, so their lengths can be compared
	// directly: a struct with offset 2 and length 3 needs children of at least 5 rows.
	const bool is_struct = std::strcmp(schema.format, "+s") == 0;
	for (int64_t i = 0; i < array.n_children; i++) {
		if (!array.children[i]) {
			throw InvalidInputException("%sArrow array child %d is null", kPrefix, i);
		}
		auto &child = *array.children[i];
		// The walk follows the schema tree, which CheckSchemaNode has already limited in depth, so
		// this recursion ends as well.
		CheckArrayNode(child, *schema.children[i], depth + 1);
		if (is_struct && child.length < array.offset + array.length) {
			throw InvalidInputException("%sArrow struct child %d is shorter than its parent", kPrefix, i);
		}
	}
	// The schema decides whether a dictionary is expected, because the conversion picks its path
	// by the column's type.
	if (schema.dictionary) {
		if (!array.dictionary) {
			throw InvalidInputException("%sArrow dictionary-encoded array has no dictionary", kPrefix);
		}
		CheckArrayNode(*array.dictionary, *schema.dictionary, depth + 1);
	}
}

unique_ptr<FunctionData> NativeArrowStreamBind(ClientContext &context, TableFunctionBindInput &input,
                                               vector<LogicalType> &return_types, vector<string> &names) {
	// The permission checks that follow come before the pointer is looked at, so a refused
	// connection gets the same error whatever address it passes.
	if (input.inputs.size() != 1) {
		throw InvalidInputException("native_arrow_stream requires exactly one argument (stream pointer)");
	}
	// A raw address is trusted memory: never reachable from a sandboxed connection.
	if (TenantContext::Get(context).HasTenant()) {
		throw PermissionException("native_arrow_stream is not available to tenant connections");
	}
	// The option is read at each bind, so turning it off with SET on an open database takes effect
	// for later statements.
	if (!DBConfig::GetConfig(context).options.enable_external_access) {
		throw PermissionException("native_arrow_stream is disabled because external access is disabled");
	}
	auto &value = input.inputs[0];
	if (value.IsNull()) {
		throw InvalidInputException("native_arrow_stream: stream pointer cannot be null");
	}
	auto stream = reinterpret_cast<ArrowArrayStream *>(value.GetPointer());
	if (!stream || !stream->get_schema) {
		throw InvalidInputException("native_arrow_stream: invalid Arrow stream pointer");
	}
	auto result = make_uniq<NativeArrowStreamBindData>();
	result->stream = stream;
	// Zeroing leaves release null, so a callback that returns 0 without filling the schema can be
	// told apart below.
	std::memset(&result->schema.arrow_schema, 0, sizeof(ArrowSchema));
	if (stream->get_schema(stream, &result->schema.arrow_schema) != 0) {
		// After a failure the contents do not count as a valid schema; clearing release keeps the
		// wrapper's destructor from calling into them.
		result->schema.arrow_schema.release = nullptr;
		throw InvalidInputException("native_arrow_stream: failed to get schema from Arrow stream");
	}
	auto &schema = result->schema.arrow_schema;
	if (!schema.release) {
		throw InvalidInputException("native_arrow_stream: failed to get schema from Arrow stream");
	}
	// The check must come first, as PopulateSchema follows the child pointers without testing
	// them.
	try {
		CheckSchemaNode(schema, 0);
		PopulateSchema(DBConfig::GetConfig(context), result->arrow_table, schema);
	} catch (std::exception &ex) {
		RethrowPrefixed(ex);
	}
	result->types = result->arrow_table.GetTypes();
	result->names = result->arrow_table.GetNames();
	if (result->types.empty()) {
		throw InvalidInputException("native_arrow_stream: the Arrow stream has no columns");
	}
	// Copied and not moved, because NextBatch still needs the size of the bound types.
	return_types = result->types;
	names = result->names;
	return std::move(result);
}

// Nothing rewinds the stream: an Arrow C stream can be read once, so each new execution goes on
// from wherever the stream stands.
unique_ptr<GlobalTableFunctionState> NativeArrowStreamInitGlobal(ClientContext &, TableFunctionInitInput &input) {
	auto &bind_data = input.bind_data->Cast<NativeArrowStreamBindData>();
	auto result = make_uniq<NativeArrowStreamGlobalState>();
	result->stream = bind_data.stream;
	return std::move(result);
}

unique_ptr<LocalTableFunctionState> NativeArrowStreamInitLocal(ExecutionContext &context, TableFunctionInitInput &,
                                                               GlobalTableFunctionState *) {
	return make_uniq<NativeArrowStreamLocalState>(context.client);
}

//! Reads batches until one has rows; false at the end of the stream. A failing get_next is an error.
bool NextBatch(NativeArrowStreamGlobalState &global, NativeArrowStreamLocalState &state,
               const NativeArrowStreamBindData &bind) {
	auto &stream = *global.stream;
	// Checked at the first fetch and not at bind, so a stream without get_next fails when its rows
	// are asked for.
	if (!stream.get_next) {
		throw InvalidInputException("native_arrow_stream: invalid Arrow stream pointer");
	}
	// Empty batches must be skipped here, because an output chunk without rows tells the engine
	// that the scan is over.
	while (true) {
		// Sets chunk_offset to 0 and drops the per-column state of the previous batch. Otherwise
		// ConvertColumns would find owned_data still set and tie the new vectors to the old batch.
		state.Reset();
		// Each batch gets a new wrapper, since vectors already handed out may still share the
		// previous one.
		auto batch = make_shared_ptr<ArrowArrayWrapper>();
		std::memset(&batch->arrow_array, 0, sizeof(ArrowArray));
		int rc = stream.get_next(&stream, &batch->arrow_array);
		if (rc != 0) {
			// A failed call leaves nothing to release, so the wrapper must not try.
			batch->arrow_array.release = nullptr;
			const char *text = stream.get_last_error ? stream.get_last_error(&stream) : nullptr;
			// The text belongs to the stream and is copied. Without one, a return code of 5 gives
			// "get_next failed with code 5".
			string message = text ? string(text) : "get_next failed with code " + std::to_string(rc);
			throw InvalidInputException("%s%s", kPrefix, message);
		}
		// A successful call that leaves release null is how the Arrow C stream interface marks its
		// end.
		if (!batch->arrow_array.release) {
			// Swapping in an empty wrapper gives up the scan's hold on the last batch.
			state.chunk = make_shared_ptr<ArrowArrayWrapper>();
			return false;
		}
		auto &array = batch->arrow_array;
		if (array.length < 0) {
			throw InvalidInputException("native_arrow_stream: Arrow batch has negative length %d", array.length);
		}
		if (array.offset < 0) {
			throw InvalidInputException("native_arrow_stream: Arrow batch has negative offset %d", array.offset);
		}
		if (array.length == 0) {
			continue;
		}
		auto columns = bind.types.size();
		// Extra columns are allowed and ignored, missing ones are not. The negative test stands
		// first so that NumericCast gets a value it can convert.
		if (array.n_children < 0 || (array.n_children > 0 && !array.children) ||
		    NumericCast<idx_t>(array.n_children) < columns) {
			// The index named is the first missing column: with one child where two are bound,
			// column index 1 exceeds a count of 1. A negative count is shown as index 0.
			throw InvalidInputException("native_arrow_stream: column index %llu exceeds Arrow data column count %lld",
			                            static_cast<unsigned long long>(MaxValue<int64_t>(array.n_children, 0)),
			                            static_cast<long long>(array.n_children));
		}
		for (idx_t i = 0; i < columns; i++) {
			auto child = array.children[i];
			if (!child) {
				throw InvalidInputException("native_arrow_stream: column array %llu is null",
				                            static_cast<unsigned long long>(i));
			}
			if (!child->release) {
				throw InvalidInputException("native_arrow_stream: column array %llu is released",
				                            static_cast<unsigned long long>(i));
			}
			// Schema child i belongs to column i because PopulateSchema added the columns in that
			// order.
			CheckArrayNode(*child, *bind.schema.arrow_schema.children[i], 0);
			// Columns are read from the batch's offset on, so an offset of 2 with 4 rows needs 6
			// rows in each column.
			if (child->length < array.offset + array.length) {
				throw InvalidInputException("native_arrow_stream: column array %llu has %lld rows where the batch has %lld",
				                            static_cast<unsigned long long>(i), static_cast<long long>(child->length),
				                            static_cast<long long>(array.offset + array.length));
			}
		}
		// The batch becomes current once every check has passed; if one throws, the local wrapper
		// releases it.
		state.chunk = std::move(batch);
		return true;
	}
}

void ConvertColumns(NativeArrowStreamLocalState &state, const NativeArrowStreamBindData &bind, DataChunk &output) {
	auto &batch = state.chunk->arrow_array;
	// Rows of a record batch start at its own offset; its top-level validity is not part of the data.
	auto start = NumericCast<idx_t>(batch.offset) + state.chunk_offset;
	auto &columns = bind.arrow_table.GetColumns();
	// With projection pushdown off, the output holds the stream's columns in stream order, so one
	// index serves the output, the batch and the types.
	for (idx_t i = 0; i < output.ColumnCount(); i++) {
		auto &array = *batch.children[i];
		auto &arrow_type = *columns.at(i);
		auto &array_state = state.GetState(i);
		// Shares ownership of the batch with the column's state, so buffers that output vectors
		// point into outlive the scan's move to the next batch. Once per batch is enough, as
		// NextBatch resets it.
		if (!array_state.owned_data) {
			array_state.owned_data = state.chunk;
		}
		switch (arrow_type.GetPhysicalType()) {
		case ArrowArrayPhysicalType::DICTIONARY_ENCODED:
			ArrowToDuckDBConversion::ColumnArrowToDuckDBDictionary(output.data[i], array, start, array_state,
			                                                       output.size(), arrow_type);
			break;
		case ArrowArrayPhysicalType::RUN_END_ENCODED:
			ArrowToDuckDBConversion::ColumnArrowToDuckDBRunEndEncoded(output.data[i], array, start, array_state,
			                                                          output.size(), arrow_type);
			break;
		case ArrowArrayPhysicalType::DEFAULT:
			// Plain columns need their validity set separately before the values. The 0 and -1
			// mean no parent offset and no nested position, as this is a top-level column.
			ArrowToDuckDBConversion::SetValidityMask(output.data[i], array, start, output.size(), 0, -1);
			ArrowToDuckDBConversion::ColumnArrowToDuckDB(output.data[i], array, start, array_state, output.size(),
			                                             arrow_type);
			break;
		default:
			throw InvalidInputException("Only Default Physical Types are currently supported");
		}
	}
}

void NativeArrowStreamScan(ClientContext &, TableFunctionInput &data, DataChunk &output) {
	auto &bind = data.bind_data->Cast<NativeArrowStreamBindData>();
	auto &global = data.global_state->Cast<NativeArrowStreamGlobalState>();
	auto &state = data.local_state->Cast<NativeArrowStreamLocalState>();
	if (global.done || !global.stream) {
		global.done = true;
		output.SetCardinality(0);
		return;
	}
	// True on the first call, when the wrapper is still empty, and whenever the current batch has
	// been handed out in full.
	if (state.chunk_offset >= NumericCast<idx_t>(MaxValue<int64_t>(state.chunk->arrow_array.length, 0)) ||
	    !state.chunk->arrow_array.release) {
		if (!NextBatch(global, state, bind)) {
			global.done = true;
			output.SetCardinality(0);
			return;
		}
	}
	auto remaining = NumericCast<idx_t>(state.chunk->arrow_array.length) - state.chunk_offset;
	// With the default vector size of 2048, a batch of 5000 rows goes out as 2048, 2048 and 904.
	auto count = MinValue<idx_t>(STANDARD_VECTOR_SIZE, remaining);
	// Must precede ConvertColumns, which takes its row count from output.size().
	output.SetCardinality(count);
	try {
		ConvertColumns(state, bind, output);
	} catch (std::exception &ex) {
		RethrowPrefixed(ex);
	}
	// Moves on only after the conversion succeeded; the next call starts at this row or fetches a
	// new batch.
	state.chunk_offset += count;
	state.rows_read += count;
	global.rows_read += count;
}

double NativeArrowStreamProgress(ClientContext &, const FunctionData *, const GlobalTableFunctionState *) {
	// A negative value means the progress is unknown: the stream does not say how many rows are
	// still to come.
	return -1;
}

} // namespace

void NativeArrowStreamFunction::RegisterFunction(BuiltinFunctions &set) {
	TableFunction function("native_arrow_stream", {LogicalType::POINTER}, NativeArrowStreamScan,
	                       NativeArrowStreamBind, NativeArrowStreamInitGlobal, NativeArrowStreamInitLocal);
	function.table_scan_progress = NativeArrowStreamProgress;
	// The scan never looks at column ids or filters, so pushdown must stay off: ConvertColumns
	// matches columns by position, and the engine applies filters to the rows afterwards.
	function.projection_pushdown = false;
	function.filter_pushdown = false;
	function.filter_prune = false;
	set.AddFunction(function);
}

} // namespace duckdb
