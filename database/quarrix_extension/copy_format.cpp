#include "database/quarrix_extension/copy_format.hpp"

#include "database/quarrix_extension/client_call.hpp"
#include "database/quarrix_extension/hot_writer_config.hpp"
#include "database/quarrix_extension/json_object_rows.hpp"
#include "database/quarrix_extension/s3_config.hpp"
#include "database/quarrix_extension/sql_paths.hpp"

#include "duckdb/common/arrow/arrow_converter.hpp"
#include "duckdb/common/atomic.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/common/vector_operations/vector_operations.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <system_error>

namespace duckdb {

namespace {

namespace stdfs = std::filesystem;

constexpr uint64_t kDefaultArenaBytes = 50000000;

bool IsS3Location(const string &path) {
	return StringUtil::StartsWith(path, "s3://");
}


struct QuarrixCopyBindData : public FunctionData {
	vector<string> column_names;
	//! the query's types: the index's fields are made from them
	vector<LogicalType> column_types;
	//! the types of the batches handed to the writer: a STRUCT or MAP column as its JSON text
	vector<LogicalType> batch_types;
	//! the STRUCT and MAP columns, which become JSON objects
	vector<bool> object_columns;
	//! the listed columns, each in the query's own spelling
	vector<string> text_fields;
	uint64_t arena_bytes = kDefaultArenaBytes;
	//! source locations as written in the statement; checked when the statement runs
	vector<string> merge_sources;
	//! the COPY target as written in the statement
	string target;

	unique_ptr<FunctionData> Copy() const override {
		auto copy = make_uniq<QuarrixCopyBindData>();
		copy->column_names = column_names;
		copy->column_types = column_types;
		copy->batch_types = batch_types;
		copy->object_columns = object_columns;
		copy->text_fields = text_fields;
		copy->arena_bytes = arena_bytes;
		copy->merge_sources = merge_sources;
		copy->target = target;
		return copy;
	}

	bool Equals(const FunctionData &other_p) const override {
		auto &other = other_p.Cast<QuarrixCopyBindData>();
		return column_names == other.column_names && text_fields == other.text_fields &&
		       arena_bytes == other.arena_bytes && merge_sources == other.merge_sources && target == other.target;
	}
};

struct QuarrixCopyGlobalState : public GlobalFunctionData {
	QuarrixHotWriter *writer = nullptr;
	std::mutex lock;
	uint64_t row_count = 0;
	//! rows handed to the sink so far (numbers the rows of an error)
	atomic<uint64_t> rows_seen {0};
	ArrowSchema arrow_schema {};
	bool arrow_schema_built = false;
	string s3_target;
	QuarrixS3Config s3_config;
	string local_target;
	CopyFunctionFileStatistics *written_stats = nullptr;

	//! the checked source locations of a merge, in statement order
	vector<string> merge_sources;
	//! the output location of a merge (checked)
	string merge_target;

	~QuarrixCopyGlobalState() override {
		// A statement that failed or was cancelled: the writer publishes nothing of it, and removes what it
		// wrote (and a folder it made for a new index) before it lets the folder go.
		if (writer) {
			quarrix_hot_writer_free(writer);
			writer = nullptr;
		}
		if (arrow_schema_built && arrow_schema.release) {
			arrow_schema.release(&arrow_schema);
		}
	}
};

struct QuarrixCopyLocalState : public LocalFunctionData {};

string FirstValueText(const vector<Value> &values) {
	return values[0].DefaultCastAs(LogicalType::VARCHAR).GetValue<string>();
}

void AppendValueTexts(const Value &value, vector<string> &out) {
	if (value.IsNull()) {
		throw BinderException("merge_sources entries must not be NULL");
	}
	if (value.type().id() == LogicalTypeId::LIST) {
		for (auto &child : ListValue::GetChildren(value)) {
			AppendValueTexts(child, out);
		}
		return;
	}
	out.push_back(value.DefaultCastAs(LogicalType::VARCHAR).GetValue<string>());
}

unique_ptr<FunctionData> QuarrixCopyBind(ClientContext &context, CopyFunctionBindInput &input,
                                         const vector<string> &names, const vector<LogicalType> &sql_types) {
	auto result = make_uniq<QuarrixCopyBindData>();
	result->column_names = names;
	result->column_types = sql_types;
	result->target = input.info.file_path;
	vector<string> listed;
	for (auto &option : input.info.options) {
		auto name = StringUtil::Lower(option.first);
		auto &values = option.second;
		if (values.empty()) {
			continue;
		}
		if (name == "text_fields") {
			listed.clear();
			for (auto &piece : StringUtil::Split(FirstValueText(values), ',')) {
				StringUtil::Trim(piece);
				if (!piece.empty()) {
					listed.push_back(piece);
				}
			}
		} else if (name == "arena_bytes") {
			result->arena_bytes = values[0].CastAs(context, LogicalType::UBIGINT).GetValue<uint64_t>();
		} else if (name == "merge_sources") {
			result->merge_sources.clear();
			for (auto &value : values) {
				AppendValueTexts(value, result->merge_sources);
			}
		}
	}

	for (idx_t i = 0; i < sql_types.size(); i++) {
		auto &type = sql_types[i];
		result->object_columns.push_back(IsStructuredObjectType(type));
		if (IsStructuredObjectType(type)) {
			result->batch_types.push_back(LogicalType::VARCHAR);
			continue;
		}
		// a list is no object (its elements would have no key to be found under); a merge writes no rows
		if (type.IsNested() && result->merge_sources.empty()) {
			throw BinderException("COPY (FORMAT quarrix) cannot index column \"%s\" of type %s: only STRUCT and MAP "
			                      "columns become JSON objects; convert it first, for example with "
			                      "to_json(\"%s\")::VARCHAR",
			                      names[i], type.ToString(), names[i]);
		}
		result->batch_types.push_back(type);
	}

	// The client compares names byte for byte, so each field is written in the column's own spelling.
	vector<string> unmatched;
	for (auto &field : listed) {
		optional_idx column;
		for (idx_t i = 0; i < names.size(); i++) {
			if (StringUtil::CIEquals(names[i], field)) {
				column = i;
				break;
			}
		}
		if (!column.IsValid()) {
			unmatched.push_back(field);
			continue;
		}
		auto &spelling = names[column.GetIndex()];
		auto &type = sql_types[column.GetIndex()];
		if (type.id() != LogicalTypeId::VARCHAR) {
			throw BinderException("Invalid text_fields: column \"%s\" is %s; only VARCHAR columns can be indexed as text",
			                      spelling, type.ToString());
		}
		if (std::find(result->text_fields.begin(), result->text_fields.end(), spelling) ==
		    result->text_fields.end()) {
			result->text_fields.push_back(spelling);
		}
	}
	if (!unmatched.empty()) {
		throw BinderException("Invalid text_fields: [%s]. Available columns: [%s]", StringUtil::Join(unmatched, ", "),
		                      StringUtil::Join(names, ", "));
	}

	// An existing file would be written through a "tmp_" name and renamed over: an index is a folder.
	if (!FileSystem::IsRemoteFile(result->target)) {
		auto &fs = FileSystem::GetFileSystem(context);
		if (fs.FileExists(result->target)) {
			throw BinderException("COPY (FORMAT quarrix) target \"%s\" is an existing file; an index is a directory",
			                      result->target);
		}
	}
	return result;
}

unique_ptr<LocalFunctionData> QuarrixCopyInitLocal(ExecutionContext &, FunctionData &) {
	return make_uniq<QuarrixCopyLocalState>();
}

unique_ptr<GlobalFunctionData> QuarrixCopyInitGlobal(ClientContext &context, FunctionData &bind_data_p,
                                                     const string &file_path) {
	auto &bind_data = bind_data_p.Cast<QuarrixCopyBindData>();
	// The index is written at the target itself: never through a temporary name, per thread or per partition.
	auto &fs = FileSystem::GetFileSystem(context);
	if (file_path != fs.ExpandPath(bind_data.target)) {
		throw NotImplementedException("COPY (FORMAT quarrix) writes one index at \"%s\"; USE_TMP_FILE, "
		                              "PER_THREAD_OUTPUT, PARTITION_BY and FILE_SIZE_BYTES are not supported",
		                              bind_data.target);
	}
	auto target = MapSqlPath(context, file_path, SqlPathUse::WRITE);
	vector<string> sources;
	for (auto &source : bind_data.merge_sources) {
		// A merge into a local folder takes no storage options: S3 sources would be read with the
		// host's default credentials, which a tenant never gets.
		if (IsS3Location(source) && !IsS3Location(target) && TenantContext::Get(context).HasTenant()) {
			throw PermissionException("Cannot merge \"%s\" into the local index \"%s\": S3 sources of a local merge "
			                          "would be read with the host's default credentials",
			                          source, bind_data.target);
		}
		sources.push_back(MapSqlPath(context, source, SqlPathUse::READ));
	}

	auto state = make_uniq<QuarrixCopyGlobalState>();
	state->s3_config = S3ConfigFromSecrets(context, target);
	const bool s3 = IsS3Location(target);

	if (!bind_data.merge_sources.empty()) {
		state->merge_sources = std::move(sources);
		state->merge_target = target;
		if (!s3) {
			state->local_target = target;
		}
		return state;
	}

	auto properties = context.GetClientProperties();
	ArrowConverter::ToArrowSchema(&state->arrow_schema, bind_data.column_types, bind_data.column_names, properties);
	state->arrow_schema_built = true;

	HotWriterConfig config;
	config.arena_bytes = bind_data.arena_bytes;
	config.text_fields = bind_data.text_fields;
	auto config_text = WriteHotWriterConfig(config);

	if (s3) {
		state->s3_target = target;
		state->writer = quarrix_hot_writer_create_in_memory(&state->arrow_schema, config_text.c_str());
	} else {
		state->local_target = target;
		state->writer = quarrix_hot_writer_create(target.c_str(), &state->arrow_schema, config_text.c_str());
	}
	if (!state->writer) {
		ThrowClientFailure<IOException>("quarrix_hot_writer_create failed: %s");
	}
	return state;
}

void QuarrixCopyWrittenStatistics(ClientContext &, FunctionData &, GlobalFunctionData &gstate_p,
                                  CopyFunctionFileStatistics &statistics) {
	gstate_p.Cast<QuarrixCopyGlobalState>().written_stats = &statistics;
}

void QuarrixCopySink(ExecutionContext &context, FunctionData &bind_data_p, GlobalFunctionData &gstate_p,
                     LocalFunctionData &, DataChunk &input) {
	auto &bind_data = bind_data_p.Cast<QuarrixCopyBindData>();
	auto &gstate = gstate_p.Cast<QuarrixCopyGlobalState>();
	if (!bind_data.merge_sources.empty() || input.size() == 0) {
		return;
	}
	DataChunk batch;
	WithJsonObjectsAsText(context.client, "COPY", bind_data.column_names, bind_data.object_columns,
	                      gstate.rows_seen.fetch_add(input.size()), input, bind_data.batch_types, batch);
	auto properties = context.client.GetClientProperties();
	ArrowSchema schema {};
	ArrowConverter::ToArrowSchema(&schema, bind_data.batch_types, bind_data.column_names, properties);
	ArrowArray array {};
	try {
		ArrowConverter::ToArrowArray(batch, &array, properties, {});
	} catch (...) {
		schema.release(&schema);
		throw;
	}
	ArrowArrayStream stream {};
	MakeOneBatchArrowStream(schema, array, stream);

	{
		std::lock_guard<std::mutex> guard(gstate.lock);
		auto written = quarrix_hot_writer_write(gstate.writer, &stream);
		if (written < 0) {
			auto error = TakeClientError();
			if (stream.release) {
				stream.release(&stream);
			}
			throw IOException("quarrix_hot_writer_write failed: %s", error);
		}
		// Committed once, by Finalize: the statement's rows appear together or not at all.
		gstate.row_count += static_cast<uint64_t>(written);
	}
	if (stream.release) {
		stream.release(&stream);
	}
}

void QuarrixCopyCombine(ExecutionContext &, FunctionData &, GlobalFunctionData &, LocalFunctionData &) {
}

//! The byte total of the regular files directly in the index folder `root` (an index has no sub-folders).
//! Read once the index is written, so nothing here may fail the statement: what cannot be read counts 0.
uint64_t RegularFileBytes(const string &root) {
	uint64_t total = 0;
	std::error_code ec;
	for (stdfs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
		std::error_code entry_ec;
		if (it->is_regular_file(entry_ec) && !it->is_symlink(entry_ec)) {
			const auto size = it->file_size(entry_ec);
			total += entry_ec ? 0 : size;
		}
	}
	return total;
}

//! Reads the client's statistics object into the engine's; a text that does not parse changes nothing.
//! Returns the row count when the text carried one.
optional_idx ReadIndexStatistics(const char *text, CopyFunctionFileStatistics &stats) {
	auto root = nlohmann::json::parse(text, nullptr, false);
	if (root.is_discarded() || !root.is_object()) {
		return optional_idx();
	}
	optional_idx rows;
	auto row_count = root.find("row_count");
	if (row_count != root.end() && row_count->is_number_unsigned()) {
		stats.row_count = row_count->get<uint64_t>();
		rows = stats.row_count;
	}
	auto columns = root.find("columns");
	if (columns != root.end() && columns->is_array()) {
		for (auto &column : *columns) {
			if (!column.is_object()) {
				continue;
			}
			auto name = column.find("column");
			if (name == column.end() || !name->is_string()) {
				continue;
			}
			case_insensitive_map_t<Value> entry;
			for (const char *bound : {"min", "max"}) {
				auto value = column.find(bound);
				if (value != column.end() && value->is_string()) {
					entry[bound] = Value(value->get<string>());
				}
			}
			if (!entry.empty()) {
				stats.column_statistics["\"" + name->get<string>() + "\""] = std::move(entry);
			}
		}
	}
	return rows;
}

void FinalizeMerge(QuarrixCopyGlobalState &gstate) {
	vector<const char *> sources;
	for (auto &source : gstate.merge_sources) {
		sources.push_back(source.c_str());
	}
	char *json = nullptr;
	int32_t status;
	if (IsS3Location(gstate.merge_target)) {
		status = quarrix_merge_indices(sources.data(), static_cast<int32_t>(sources.size()),
		                               gstate.merge_target.c_str(), &json, gstate.s3_config.CView());
	} else {
		status = quarrix_merge_indices_no_options(sources.data(), static_cast<int32_t>(sources.size()),
		                                          gstate.merge_target.c_str(), &json);
	}
	if (status != 0) {
		auto error = TakeClientError();
		quarrix_free_string(json);
		throw IOException("quarrix_merge_indices failed: %s", error);
	}
	if (!gstate.written_stats || !json) {
		quarrix_free_string(json);
		return;
	}
	auto &stats = *gstate.written_stats;
	auto rows = ReadIndexStatistics(json, stats);
	quarrix_free_string(json);
	if (rows.IsValid()) {
		gstate.row_count = rows.GetIndex();
	}
	stats.footer_size_bytes = Value::UBIGINT(0);
	if (!gstate.local_target.empty()) {
		stats.file_size_bytes = RegularFileBytes(gstate.local_target);
	}
}

void QuarrixCopyFinalize(ClientContext &, FunctionData &bind_data_p, GlobalFunctionData &gstate_p) {
	auto &bind_data = bind_data_p.Cast<QuarrixCopyBindData>();
	auto &gstate = gstate_p.Cast<QuarrixCopyGlobalState>();
	if (!bind_data.merge_sources.empty()) {
		FinalizeMerge(gstate);
		return;
	}
	auto fail_and_free = [&](const char *pattern) {
		auto error = TakeClientError();
		quarrix_hot_writer_free(gstate.writer);
		gstate.writer = nullptr;
		throw IOException(pattern, error);
	};
	if (gstate.writer) {
		if (quarrix_hot_writer_commit(gstate.writer, nullptr) != 0) {
			fail_and_free("quarrix_hot_writer_commit (finalize) failed: %s");
		}
		if (!gstate.s3_target.empty() &&
		    quarrix_hot_writer_upload_s3(gstate.writer, gstate.s3_target.c_str(), gstate.s3_config.CView()) != 0) {
			fail_and_free("quarrix S3 upload failed: %s");
		}
	}
	quarrix_hot_writer_free(gstate.writer);
	gstate.writer = nullptr;
	// Readers that opened the index before (and the statistics below) see the new documents.
	quarrix_index_cache_drop(gstate.local_target.empty() ? gstate.s3_target.c_str() : gstate.local_target.c_str());

	if (!gstate.written_stats) {
		return;
	}
	auto &stats = *gstate.written_stats;
	stats.row_count = gstate.row_count;
	stats.footer_size_bytes = Value::UBIGINT(0);
	if (!gstate.local_target.empty()) {
		stats.file_size_bytes = RegularFileBytes(gstate.local_target);
	}
	const auto &location = gstate.local_target.empty() ? gstate.s3_target : gstate.local_target;
	char *json = nullptr;
	if (quarrix_index_stats_with_options(location.c_str(), &json, gstate.s3_config.CView()) == 0 && json) {
		ReadIndexStatistics(json, stats);
	}
	quarrix_free_string(json);
}

bool QuarrixCopyRotateFiles(FunctionData &, const optional_idx &) {
	return false;
}

bool QuarrixCopyRotateNextFile(GlobalFunctionData &, FunctionData &, const optional_idx &) {
	return false;
}

} // namespace

CopyFunction MakeQuarrixCopyFunction() {
	CopyFunction function("quarrix");
	function.copy_to_bind = QuarrixCopyBind;
	function.copy_to_initialize_local = QuarrixCopyInitLocal;
	function.copy_to_initialize_global = QuarrixCopyInitGlobal;
	function.copy_to_get_written_statistics = QuarrixCopyWrittenStatistics;
	function.copy_to_sink = QuarrixCopySink;
	function.copy_to_combine = QuarrixCopyCombine;
	function.copy_to_finalize = QuarrixCopyFinalize;
	function.rotate_files = QuarrixCopyRotateFiles;
	function.rotate_next_file = QuarrixCopyRotateNextFile;
	function.extension = "quarrix";
	return function;
}

} // namespace duckdb
