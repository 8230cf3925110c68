#include "database/quarrix_extension/index_insert.hpp"

#include "database/quarrix_extension/client_call.hpp"
#include "database/quarrix_extension/hot_writer_config.hpp"
#include "database/quarrix_extension/json_object_rows.hpp"
#include "database/quarrix_extension/s3_config.hpp"
#include "database/quarrix_extension/s3_insert_merge.hpp"

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

#include "duckdb/common/arrow/arrow_converter.hpp"
#include "duckdb/common/atomic.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/numeric_utils.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/execution/execution_context.hpp"
#include "duckdb/main/client_context.hpp"

#include <mutex>

namespace duckdb {

namespace {

//! The memory budget of the indexer for one INSERT.
constexpr uint64_t kInsertArenaBytes = 50000000;

class QuarrixInsertGlobalState : public GlobalSinkState {
public:
	~QuarrixInsertGlobalState() override {
		// A statement that failed or was cancelled before its end: the rows stay uncommitted and the
		// client discards them with the writer. The staging folder goes after the writer has let go.
		FreeWriter();
	}

	//! Frees the writer once; later calls do nothing. Called with `lock` held or from the destructor.
	void FreeWriter() {
		if (writer) {
			quarrix_hot_writer_free(writer);
			writer = nullptr;
		}
	}

	//! For an "s3://" index: the local index that takes the new rows before the merge.
	unique_ptr<StagingIndexFolder> staging;
	QuarrixHotWriter *writer = nullptr;
	std::mutex lock;
	uint64_t row_count = 0;
	//! rows handed to the sink so far (numbers the rows of an error)
	atomic<uint64_t> rows_seen {0};
	vector<string> column_names;
	vector<LogicalType> column_types;
	//! the index's JSON-object columns (typed JSON in the table)
	vector<bool> object_columns;
	//! the index location checked for this statement
	std::string index_path;
	std::string s3_target;
	QuarrixS3Config s3_config;
};

class QuarrixInsertLocalState : public LocalSinkState {};

//! Releases an Arrow C structure when it still owns its data.
template <class T>
void ReleaseIfOwned(T &structure) {
	if (structure.release) {
		structure.release(&structure);
	}
}

} // namespace

PhysicalQuarrixInsert::PhysicalQuarrixInsert(PhysicalPlan &physical_plan, vector<LogicalType> types,
                                             SqlPath location_p, vector<string> column_names_p,
                                             vector<LogicalType> column_types_p, vector<string> text_fields_p,
                                             idx_t estimated_cardinality)
    : PhysicalOperator(physical_plan, TYPE, std::move(types), estimated_cardinality),
      location(std::move(location_p)), column_names(std::move(column_names_p)),
      column_types(std::move(column_types_p)), text_fields(std::move(text_fields_p)) {
}

PhysicalQuarrixInsert::~PhysicalQuarrixInsert() = default;

unique_ptr<GlobalSinkState> PhysicalQuarrixInsert::GetGlobalSinkState(ClientContext &context) const {
	auto state = make_uniq<QuarrixInsertGlobalState>();
	state->column_names = column_names;
	state->column_types = column_types;
	for (auto &type : column_types) {
		state->object_columns.push_back(type.IsJSONType());
	}
	state->index_path = CheckSqlPathAtUse(context, location);
	const auto &index_path = state->index_path;
	state->s3_config = S3ConfigFromSecrets(context, index_path);

	HotWriterConfig config;
	config.arena_bytes = kInsertArenaBytes;
	config.text_fields = text_fields;
	const std::string config_text = WriteHotWriterConfig(config);

	// The rows of an "s3://" index go to a local index first; Finalize merges it with the stored one,
	// so that the object keeps what it held.
	std::string writer_path = index_path;
	if (StringUtil::StartsWith(index_path, "s3://")) {
		state->s3_target = index_path;
		state->staging = make_uniq<StagingIndexFolder>();
		state->staging->TakeSchemaOfStoredIndex(index_path, state->s3_config.CView());
		writer_path = state->staging->IndexPath();
	}

	ArrowSchema schema;
	auto properties = context.GetClientProperties();
	ArrowConverter::ToArrowSchema(&schema, column_types, column_names, properties);
	state->writer = quarrix_hot_writer_create(writer_path.c_str(), &schema, config_text.c_str());
	// Read the error before anything else can replace it.
	std::string error = state->writer ? std::string() : TakeClientError();
	ReleaseIfOwned(schema);
	if (!state->writer) {
		throw IOException("quarrix_hot_writer_create failed: %s", error);
	}
	return state;
}

unique_ptr<LocalSinkState> PhysicalQuarrixInsert::GetLocalSinkState(ExecutionContext &) const {
	return make_uniq<QuarrixInsertLocalState>();
}

SinkResultType PhysicalQuarrixInsert::Sink(ExecutionContext &context, DataChunk &chunk,
                                           OperatorSinkInput &input) const {
	if (chunk.size() == 0) {
		return SinkResultType::NEED_MORE_INPUT;
	}
	auto &state = input.global_state.Cast<QuarrixInsertGlobalState>();
	auto properties = context.client.GetClientProperties();

	DataChunk batch;
	WithJsonObjectsAsText(context.client, "INSERT", state.column_names, state.object_columns,
	                      state.rows_seen.fetch_add(chunk.size()), chunk, state.column_types, batch);
	ArrowArray array;
	unordered_map<idx_t, const shared_ptr<ArrowTypeExtensionData>> no_extension_casts;
	ArrowConverter::ToArrowArray(batch, &array, properties, no_extension_casts);
	ArrowSchema schema;
	ArrowConverter::ToArrowSchema(&schema, state.column_types, state.column_names, properties);
	ArrowArrayStream stream;
	MakeOneBatchArrowStream(schema, array, stream);

	std::string error;
	int64_t written;
	{
		std::lock_guard<std::mutex> guard(state.lock);
		if (!state.writer) {
			ReleaseIfOwned(stream);
			throw InternalException("quarrix INSERT: the writer was already freed");
		}
		written = quarrix_hot_writer_write(state.writer, &stream);
		if (written < 0) {
			error = TakeClientError();
		} else {
			state.row_count += static_cast<uint64_t>(written);
		}
	}
	// The client takes the stream over when it reads it; otherwise it is still ours.
	ReleaseIfOwned(stream);
	if (written < 0) {
		throw IOException("quarrix_hot_writer_write failed: %s", error);
	}
	return SinkResultType::NEED_MORE_INPUT;
}

SinkFinalizeType PhysicalQuarrixInsert::Finalize(Pipeline &, Event &, ClientContext &,
                                                 OperatorSinkFinalizeInput &input) const {
	auto &state = input.global_state.Cast<QuarrixInsertGlobalState>();
	std::lock_guard<std::mutex> guard(state.lock);
	if (!state.writer) {
		return SinkFinalizeType::READY;
	}
	if (quarrix_hot_writer_commit(state.writer, nullptr) != 0) {
		auto error = TakeClientError();
		state.FreeWriter();
		state.staging.reset();
		throw IOException("quarrix_hot_writer_commit (INSERT finalize) failed: %s", error);
	}
	// Freed before the merge: the writer holds the staged index's lock until it goes.
	state.FreeWriter();
	if (!state.s3_target.empty()) {
		auto staging = std::move(state.staging);
		// Without new rows the stored object stays exactly as it is.
		if (state.row_count > 0) {
			MergeStagedIndexIntoS3(staging->IndexPath(), state.s3_target, state.s3_config.CView());
		}
	}
	quarrix_index_cache_drop(state.index_path.c_str());
	return SinkFinalizeType::READY;
}

SourceResultType PhysicalQuarrixInsert::GetData(ExecutionContext &, DataChunk &chunk, OperatorSourceInput &) const {
	auto &state = sink_state->Cast<QuarrixInsertGlobalState>();
	chunk.SetCardinality(1);
	chunk.SetValue(0, 0, Value::BIGINT(NumericCast<int64_t>(state.row_count)));
	return SourceResultType::FINISHED;
}

} // namespace duckdb
