// The hot-writer entry points: creation over a folder or in memory, writes of Arrow C streams,
// commits, the commit rule, the index schema, the upload of the committed index and release.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/arrow/c_data_export.hpp"
#include "platform/arrow/c_data_import.hpp"
#include "platform/arrow/cast.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/cache/index_location.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/c_args.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_guard.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/s3_options.hpp"
#include "quarrix-extension/quarrix-client/src/hot_writer/hot_writer_config_json.hpp"
#include "quarrix-extension/quarrix-client/src/hot_writer/hot_writer_index.hpp"
#include "quarrix-extension/quarrix-client/src/hot_writer/quarrix_hot_writer.hpp"
#include "quarrix-extension/quarrix-client/src/s3_upload/s3_put_object.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/segment_packer.hpp"
#include "quarrix-extension/quarrix-client/src/stream/arrow_schema.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/directory/index_path.hpp"

namespace quarrix::client {
namespace {

namespace fs = std::filesystem;

// The C handle and the C++ class share a name but are two unrelated types. The handle is just the
// object's address under the other type, so this cast is valid only for pointers that came from
// to_handle.
QuarrixHotWriter* from_handle(::QuarrixHotWriter* handle) { return reinterpret_cast<QuarrixHotWriter*>(handle); }
::QuarrixHotWriter* to_handle(std::unique_ptr<QuarrixHotWriter> writer) {
  // Ownership leaves the smart pointer here; the writer then lives until quarrix_hot_writer_free
  // deletes it.
  return reinterpret_cast<::QuarrixHotWriter*>(writer.release());
}

// A null text selects the defaults. They skip validation because they lie inside the bounds, for
// example 50'000'000 arena bytes between 15'000'000 and 8'000'000'000.
ClientResult<HotWriterConfig> read_config(const char* config_json) {
  if (config_json == nullptr) return HotWriterConfig{};
  auto text = cstr_arg_to_str(config_json);
  if (!text) return client_fail(std::move(text.error()));
  auto config = parse_hot_writer_config(*text);
  if (!config) return client_fail(IndexClientError::json(config.error()));
  // The parser accepts any number of the right type, so the bounds have to be applied here, while
  // no folder has been touched yet.
  if (auto valid = validate_hot_writer_config(*config); !valid) return client_fail(valid.error());
  return std::move(*config);
}

ClientResult<plat::arrow::SchemaPtr> read_arrow_schema(const ArrowSchema* schema) {
  if (schema == nullptr) return client_fail(IndexClientError::other("schema_ptr is null"));
  auto read = plat::arrow::read_schema(schema);
  if (!read) return client_fail(IndexClientError::arrow(read.error().chain()));
  return std::move(*read);
}

// For a folder that already holds an index: its text fields join the configuration's, and every column
// must fit the field it names. Read without the writer lock; the writer re-checks the plan under it.
ClientResult<void> reconcile_with_existing(const fs::path& folder, const plat::arrow::Schema& arrow_schema,
                                          HotWriterConfig& config) {
  std::error_code ec;
  // This overload returns false instead of throwing when the path can't be examined, so that case
  // passes like a folder without an index. create_in_dir looks for meta.json again once it holds
  // the lock.
  if (!fs::exists(folder / META_FILE_NAME(), ec)) return {};
  auto mmap = MmapDirectory::open(folder);
  if (!mmap) return client_fail(QuarrixError(std::move(mmap.error())));
  // This index serves only to read the schema and is gone when the function returns; create_in_dir
  // opens its own.
  auto index = open_existing_index(std::make_unique<MmapDirectory>(std::move(*mmap)));
  if (!index) return client_fail(index.error());
  merge_existing_text_fields(index->schema(), config);
  if (auto fits = check_against_existing_index(arrow_schema, index->schema(), config); !fits) {
    return client_fail(fits.error());
  }
  return {};
}

// The caller's stream, taken over: released when the call ends, whatever happens.
class TakenStream {
 public:
  // The struct is copied as it is and the caller's one is blanked. In the Arrow C stream interface
  // a null release marks a released stream, so a caller that checks it won't release the same
  // stream twice, even after a call that failed.
  explicit TakenStream(ArrowArrayStream* input) : stream_(*input) {
    input->get_schema = nullptr;
    input->get_next = nullptr;
    input->get_last_error = nullptr;
    input->release = nullptr;
    input->private_data = nullptr;
  }
  // The test is needed for a stream that came in already released: write_stream refuses it only
  // after this object exists, so the destructor still runs.
  ~TakenStream() {
    if (stream_.release != nullptr) stream_.release(&stream_);
  }
  TakenStream(const TakenStream&) = delete;
  TakenStream& operator=(const TakenStream&) = delete;
  ArrowArrayStream* get() { return &stream_; }

 private:
  ArrowArrayStream stream_;
};

// The batch with every column widened that needs it (see plat::arrow::widened_type); the same batch
// when none does. Failures name the column and both types.
ClientResult<plat::arrow::RecordBatchPtr> normalize_batch(const plat::arrow::RecordBatchPtr& batch) {
  namespace arrow = plat::arrow;
  // Fields and columns are gathered side by side for every column, unchanged ones included,
  // because a rebuilt batch needs the full set in the original order.
  const arrow::Schema& schema = *batch->schema();
  bool changed = false;
  std::vector<arrow::Field> fields;
  std::vector<arrow::Array> columns;
  for (std::size_t k = 0; k < schema.num_fields(); ++k) {
    const arrow::Field& field = schema.field(k);
    arrow::DataTypePtr to = arrow::widened_type(field);
    if (to == nullptr) {
      fields.push_back(field);
      columns.push_back(batch->column(k));
      continue;
    }
    auto cast = arrow::cast_array(batch->column(k), field, to);
    if (!cast) {
      const arrow::DataType& from = *field.type();
      // Timestamps get a message of their own that names the source unit, since for them widening
      // means a change to nanoseconds.
      if (from.id() == arrow::TypeId::Timestamp) {
        return client_fail(QuarrixError::invalid_argument(
            fmt::format("failed to cast timestamp column '{}' from {} to Nanosecond: {}", field.name(),
                        arrow::time_unit_name(from.unit()), cast.error().chain())));
      }
      return client_fail(QuarrixError::invalid_argument(fmt::format("failed to cast column '{}' from {} to {}: {}",
                                                                    field.name(), from.to_string(), to->to_string(),
                                                                    cast.error().chain())));
    }
    changed = true;
    fields.push_back(arrow::widened_field(field));
    columns.push_back(std::move(*cast));
  }
  if (!changed) return batch;
  auto rebuilt = arrow::RecordBatch::make(arrow::make_schema(std::move(fields)), std::move(columns), batch->num_rows());
  if (!rebuilt) {
    return client_fail(QuarrixError::invalid_argument("failed to build normalized batch: " + rebuilt.error().chain()));
  }
  return std::move(*rebuilt);
}

// Pulls batches until the stream ends, imports each against the schema read at the start, widens
// it and passes it to the writer. After a failure the caller gets the error and no row count, yet
// batches accepted earlier in the call stay pending in the writer, unless the writer had to
// discard its open segment. Calling again with the same data would therefore add those rows twice.
ClientResult<int64_t> write_stream(QuarrixHotWriter& writer, ArrowArrayStream* input) {
  TakenStream taken(input);
  ArrowArrayStream* stream = taken.get();
  if (stream->release == nullptr) return client_fail(IndexClientError::arrow("input stream is already released"));

  ArrowSchema c_schema{};
  if (const int code = stream->get_schema(stream, &c_schema); code != 0) {
    return client_fail(IndexClientError::arrow(fmt::format("Cannot get schema from input stream. Error code: {}", code)));
  }
  auto schema = plat::arrow::import_schema(&c_schema);
  if (!schema) return client_fail(IndexClientError::arrow(schema.error().chain()));

  int64_t total = 0;
  for (;;) {
    ArrowArray c_array{};
    if (const int code = stream->get_next(stream, &c_array); code != 0) {
      // The text belongs to the stream and is valid only until the next call on it, release
      // included. The error is therefore built from it before `taken` goes out of scope. A stream
      // that fails without any text leaves by exception and not as an error value.
      const char* text = stream->get_last_error != nullptr ? stream->get_last_error(stream) : nullptr;
      if (text == nullptr) throw std::runtime_error(fmt::format("input stream failed with code {} and no error text", code));
      return client_fail(IndexClientError::arrow(text));
    }
    // A successful call that leaves release null is how the Arrow C stream interface signals the
    // end of the stream.
    if (c_array.release == nullptr) return total;
    // A batch arrives as one struct array with the columns as its children, so the schema's fields
    // are wrapped in a struct type to describe it.
    auto rows = plat::arrow::import_array(&c_array, plat::arrow::struct_((*schema)->fields()));
    if (!rows) return client_fail(IndexClientError::arrow(rows.error().chain()));
    // A row that is null as a whole has no columns to index: an internal fault, not an error value.
    if (rows->null_count() > 0) {
      throw std::logic_error("Cannot convert nullable StructArray to RecordBatch, see StructArray documentation");
    }
    std::vector<plat::arrow::Array> columns;
    // Children are matched to schema fields by position.
    for (std::size_t k = 0; k < (*schema)->num_fields(); ++k) columns.push_back(rows->field(k));
    auto batch = plat::arrow::RecordBatch::make(*schema, std::move(columns), rows->length());
    if (!batch) return client_fail(IndexClientError::arrow(batch.error().chain()));
    // An empty batch does not end the stream. Skipping it keeps the writer from opening a segment
    // for no rows.
    if ((*batch)->num_rows() == 0) continue;
    auto widened = normalize_batch(*batch);
    if (!widened) return client_fail(std::move(widened.error()));
    if (auto written = writer.write(**widened); !written) return client_fail(written.error());
    // Counts the rows accepted in this call, whatever was pending before: batches of 1'000 and 500
    // rows return 1'500. They still need a commit to become part of the index.
    total += (*batch)->num_rows();
  }
}

}  // namespace
}  // namespace quarrix::client

using quarrix::client::clear_last_error;
using quarrix::client::client_fail;
using quarrix::client::ClientResult;
using quarrix::client::IndexClientError;
using quarrix::client::run_entry;

extern "C" {

::QuarrixHotWriter* quarrix_hot_writer_create(const char* path, const struct ArrowSchema* schema, const char* config_json) {
  // Path, schema and configuration are read in this order, and the first bad one ends the call
  // before the folder is looked at. Only then is an existing index compared with the columns, and
  // only after that is the writer created and the lock taken.
  return run_entry<::QuarrixHotWriter*>(nullptr, [&]() -> ClientResult<::QuarrixHotWriter*> {
    auto folder = quarrix::client::cstr_arg_to_str(path);
    if (!folder) return client_fail(std::move(folder.error()));
    auto arrow_schema = quarrix::client::read_arrow_schema(schema);
    if (!arrow_schema) return client_fail(std::move(arrow_schema.error()));
    auto config = quarrix::client::read_config(config_json);
    if (!config) return client_fail(std::move(config.error()));
    const std::filesystem::path dir{std::string(*folder)};
    // This step may add names to the configuration's text_fields, so it has to run before the
    // configuration is moved into the writer.
    if (auto fits = quarrix::client::reconcile_with_existing(dir, **arrow_schema, *config); !fits) return client_fail(std::move(fits.error()));
    auto writer = quarrix::client::QuarrixHotWriter::create_in_dir(dir, **arrow_schema, std::move(*config));
    if (!writer) return client_fail(writer.error());
    return quarrix::client::to_handle(std::move(*writer));
  });
}

::QuarrixHotWriter* quarrix_hot_writer_create_in_memory(const struct ArrowSchema* schema, const char* config_json) {
  // An index in memory starts empty, so there is no existing schema to reconcile with.
  return run_entry<::QuarrixHotWriter*>(nullptr, [&]() -> ClientResult<::QuarrixHotWriter*> {
    auto arrow_schema = quarrix::client::read_arrow_schema(schema);
    if (!arrow_schema) return client_fail(std::move(arrow_schema.error()));
    auto config = quarrix::client::read_config(config_json);
    if (!config) return client_fail(std::move(config.error()));
    auto writer = quarrix::client::QuarrixHotWriter::create_in_memory(**arrow_schema, std::move(*config));
    if (!writer) return client_fail(writer.error());
    return quarrix::client::to_handle(std::move(*writer));
  });
}

int64_t quarrix_hot_writer_write(::QuarrixHotWriter* handle, struct ArrowArrayStream* input) {
  return run_entry<int64_t>(-1, [&]() -> ClientResult<int64_t> {
    // Null arguments are refused before the stream is taken over, so with a null writer the caller
    // still owns its stream. Once write_stream is entered, the stream is consumed whatever the
    // outcome.
    if (handle == nullptr) return client_fail(IndexClientError::other("writer is null"));
    if (input == nullptr) return client_fail(IndexClientError::other("stream is null"));
    return quarrix::client::write_stream(*quarrix::client::from_handle(handle), input);
  });
}

int32_t quarrix_hot_writer_commit(::QuarrixHotWriter* handle, char** out_json) {
  return run_entry<int32_t>(-1, [&]() -> ClientResult<int32_t> {
    if (handle == nullptr) return client_fail(IndexClientError::other("writer is null"));
    quarrix::client::QuarrixHotWriter& writer = *quarrix::client::from_handle(handle);
    // Has to be read before the commit, which closes the open segment and sets the sealed count
    // back to 0.
    const std::uint64_t docs = writer.pending_docs();
    auto committed = writer.commit();
    if (!committed) return client_fail(committed.error());
    writer.set_last_commit_time(std::chrono::steady_clock::now());
    // The report is optional. By now the commit has taken effect, so an error from this block does
    // not mean that the rows were withdrawn. The segment count covers only what this commit added,
    // which is 0 when nothing was pending.
    if (out_json != nullptr) {
      auto text = quarrix::client::cstring_or_error(quarrix::client::commit_report_json(docs, committed->size()));
      if (!text) return client_fail(std::move(text.error()));
      *out_json = *text;
    }
    return 0;
  });
}

int32_t quarrix_hot_writer_should_commit(::QuarrixHotWriter* handle) {
  // A null handle is answered outside run_entry and with the last error cleared, so this -1 comes
  // without an error text, unlike the null checks of the other calls.
  if (handle == nullptr) {
    clear_last_error();
    return -1;
  }
  return run_entry<int32_t>(-1, [&]() -> ClientResult<int32_t> {
    const quarrix::client::QuarrixHotWriter& writer = *quarrix::client::from_handle(handle);
    // Both readings come from the steady clock, so a change of the system time neither hurries nor
    // delays a commit.
    const auto elapsed = std::chrono::steady_clock::now() - writer.last_commit_time();
    return quarrix::client::commit_due(writer.config(), writer.pending_docs(), elapsed) ? 1 : 0;
  });
}

int32_t quarrix_hot_writer_schema(::QuarrixHotWriter* handle, struct ArrowSchema* out_schema) {
  return run_entry<int32_t>(-1, [&]() -> ClientResult<int32_t> {
    if (handle == nullptr) return client_fail(IndexClientError::other("writer is null"));
    if (out_schema == nullptr) return client_fail(IndexClientError::other("out_schema is null"));
    // Built from the index's schema and not from the Arrow schema given at creation. For an index
    // that existed before, it can hold more fields than the writer has columns.
    auto schema = quarrix::client::schema_to_arrow(quarrix::client::from_handle(handle)->index().schema(), std::nullopt, false);
    if (!schema) return client_fail(schema.error());
    // The caller owns the exported structure from here and frees it through its release callback,
    // as the Arrow C data interface asks.
    plat::arrow::export_schema(**schema, out_schema);
    return 0;
  });
}

int32_t quarrix_hot_writer_upload_s3(::QuarrixHotWriter* handle, const char* s3_url, const QuarrixS3Options* options) {
  return run_entry<int32_t>(-1, [&]() -> ClientResult<int32_t> {
    if (handle == nullptr) return client_fail(IndexClientError::other("writer is null"));
    auto url = quarrix::client::cstr_arg_to_str(s3_url);
    if (!url) return client_fail(std::move(url.error()));
    std::optional<quarrix::client::S3Options> s3 = quarrix::client::s3_options_from_c(options);
    // Nothing is committed on the way: pending rows are not published by an upload, so a caller
    // who wants them included commits first.
    auto bundle = quarrix::client::collect_index_files(quarrix::client::from_handle(handle)->index().directory());
    if (!bundle) return client_fail(quarrix::QuarrixError(std::move(bundle.error())));
    // The URL is parsed after the files are gathered, so when both fail it is the error about the
    // files that gets reported.
    const auto target = quarrix::client::parse_s3_url(*url);
    if (!target) return client_fail(IndexClientError::s3(fmt::format("invalid S3 URL: {}", *url)));
    std::optional<quarrix::client::S3ClientOptions> settings;
    if (s3) settings = s3->settings();
    if (auto put = quarrix::client::s3_put_object(target->bucket, target->key, *bundle, settings); !put) {
      return client_fail(IndexClientError::io(put.error().message()));
    }
    return 0;
  });
}

int32_t quarrix_hot_writer_upload(::QuarrixHotWriter* handle, const char* s3_url) {
  return quarrix_hot_writer_upload_s3(handle, s3_url, nullptr);
}

void quarrix_hot_writer_free(::QuarrixHotWriter* handle) {
  // Null is accepted and does nothing. Otherwise the writer's destructor runs, which deletes the
  // files of uncommitted segments and gives up the lock; the handle must not be used afterwards.
  if (handle == nullptr) return;
  // Never commits: rows not committed belong to a statement that did not finish.
  quarrix::client::run_silently([&] { delete quarrix::client::from_handle(handle); });
}

}  // extern "C"
