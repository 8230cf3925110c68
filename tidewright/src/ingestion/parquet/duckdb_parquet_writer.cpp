// The engine's headers come first: they define the Arrow C structures with a few helpers of their
// own, and ours then keep out of the way.
#include "duckdb.hpp"
#include "duckdb/common/arrow/arrow_wrapper.hpp"
#include "duckdb/function/table/arrow.hpp"

#include "tidewright/src/ingestion/parquet/duckdb_parquet_writer.hpp"

#include <fmt/format.h>

#include "platform/arrow/c_data_export.hpp"
#include "platform/arrow/c_stream.hpp"
#include "platform/text/sql_literal.hpp"
#include "tidewright/src/ingestion/parquet/arrow_schema_metadata.hpp"

namespace tw {

namespace {

namespace ar = plat::arrow;

// A row group is written once its rows take this much memory (or at the engine's row count, if
// that comes first): rows of tool results and answers are large, and a row group of the engine's row
// count held a few hundred megabytes of them per table. Larger bounds made the files hardly smaller.
constexpr std::size_t kRowGroupBytes = 16u << 20;

// The view through which the copy reads the batches.
constexpr const char* kSourceView = "tw_parquet_source";

// What the engine's Arrow scan reads: it asks for the schema while binding and for a stream of
// the batches when the scan starts. The copy runs once, so the stream is asked for once; should it
// be asked again, it continues where the last one stopped.
struct BatchSource {
  ar::SchemaPtr schema;
  ar::BatchGenerator next;
};

duckdb::unique_ptr<duckdb::ArrowArrayStreamWrapper> produce_stream(uintptr_t source_ptr,
                                                                   duckdb::ArrowStreamParameters&) {
  const auto* source = reinterpret_cast<const BatchSource*>(source_ptr);
  auto stream = duckdb::make_uniq<duckdb::ArrowArrayStreamWrapper>();
  ar::export_stream(source->schema, source->next, &stream->arrow_array_stream);
  stream->number_of_rows = -1;
  return stream;
}

void produce_schema(ArrowArrayStream* source_ptr, ArrowSchema& out) {
  const auto* source = reinterpret_cast<const BatchSource*>(source_ptr);
  ar::export_schema(*source->schema, &out);
}

plat::Error engine_error(const std::exception& e) { return plat::Error(duckdb::ErrorData(e).Message()); }

}  // namespace

// One engine thread: each copy then runs on the thread that calls `run`, as a straight pipeline
// that keeps a single row group of its file in memory at a time. More threads made it no faster
// here (one Arrow stream feeds the scan, and keeping the rows in order costs the parallel copy extra
// buffering) but held one row group per thread. Everything the copy needs is linked in: nothing is
// fetched or loaded from outside.
struct DuckdbParquetWriter::Engine {
  static duckdb::DBConfig& configure(duckdb::DBConfig& config) {
    config.SetOptionByName("threads", duckdb::Value::BIGINT(1));
    // Needed for a row group bound in bytes; with one thread the rows still reach the file in the
    // order the stream hands them out.
    config.SetOptionByName("preserve_insertion_order", duckdb::Value::BOOLEAN(false));
    config.SetOptionByName("autoinstall_known_extensions", duckdb::Value::BOOLEAN(false));
    config.SetOptionByName("autoload_known_extensions", duckdb::Value::BOOLEAN(false));
    return config;
  }

  duckdb::DBConfig config;
  duckdb::DuckDB db{nullptr, &configure(config)};
};

// The source view is temporary, so it is the copy's own connection's alone.
struct DuckdbParquetWriter::PreparedCopy::State {
  std::unique_ptr<BatchSource> source;
  std::unique_ptr<duckdb::Connection> connection;
  duckdb::unique_ptr<duckdb::PreparedStatement> statement;
};

DuckdbParquetWriter::PreparedCopy::PreparedCopy(std::unique_ptr<State> state) : state_(std::move(state)) {}
DuckdbParquetWriter::PreparedCopy::PreparedCopy(PreparedCopy&&) noexcept = default;
DuckdbParquetWriter::PreparedCopy& DuckdbParquetWriter::PreparedCopy::operator=(PreparedCopy&&) noexcept = default;
DuckdbParquetWriter::PreparedCopy::~PreparedCopy() = default;

plat::Status DuckdbParquetWriter::PreparedCopy::run() {
  try {
    duckdb::vector<duckdb::Value> no_parameters;
    auto result = state_->statement->Execute(no_parameters, false);
    if (result->HasError()) return plat::fail(result->GetError());
    return {};
  } catch (const std::exception& e) {
    return plat::fail(engine_error(e));
  }
}

DuckdbParquetWriter::DuckdbParquetWriter(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
DuckdbParquetWriter::~DuckdbParquetWriter() = default;

plat::Result<std::unique_ptr<DuckdbParquetWriter>> DuckdbParquetWriter::start() {
  try {
    return std::make_unique<DuckdbParquetWriter>(std::make_unique<Engine>());
  } catch (const std::exception& e) {
    return plat::fail(engine_error(e));
  }
}

plat::Result<DuckdbParquetWriter::PreparedCopy> DuckdbParquetWriter::prepare(const std::filesystem::path& path,
                                                                            ar::SchemaPtr schema,
                                                                            ar::BatchGenerator next) {
  auto state = std::make_unique<PreparedCopy::State>();
  state->source = std::make_unique<BatchSource>(BatchSource{schema, std::move(next)});
  // The path and the metadata reach the SQL text only as quoted literals; an absolute path keeps the
  // engine from reading a leading "~" or a "scheme://" prefix as anything but a local name.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return plat::fail(plat::errno_error(ec.value()));
  const std::string target = absolute.string();
  const std::string sql = fmt::format(
      "COPY {} TO {} (FORMAT parquet, COMPRESSION zstd, COMPRESSION_LEVEL 3, ROW_GROUP_SIZE_BYTES {}, "
      "USE_TMP_FILE false, KV_METADATA {{{}: {}}})",
      kSourceView, plat::sql_string_literal(target), kRowGroupBytes, plat::sql_string_literal(kArrowSchemaMetadataKey),
      plat::sql_string_literal(arrow_schema_metadata_value(*schema)));
  try {
    const duckdb::vector<duckdb::Value> scan_arguments = {
        duckdb::Value::POINTER(reinterpret_cast<uintptr_t>(state->source.get())),
        duckdb::Value::POINTER(reinterpret_cast<uintptr_t>(&produce_stream)),
        duckdb::Value::POINTER(reinterpret_cast<uintptr_t>(&produce_schema)),
    };
    // The plain Arrow scan: no projection or filter pushed into the stream, which hands out every
    // column of every batch.
    state->connection = std::make_unique<duckdb::Connection>(engine_->db);
    state->connection->TableFunction("arrow_scan_dumb", scan_arguments)->CreateView(kSourceView, true, true);
    state->statement = state->connection->Prepare(sql);
    if (state->statement->HasError()) return plat::fail(state->statement->GetError());
  } catch (const std::exception& e) {
    return plat::fail(engine_error(e));
  }
  return PreparedCopy(std::move(state));
}

}  // namespace tw
