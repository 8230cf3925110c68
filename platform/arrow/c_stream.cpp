/*
 * Passes record batches across the Arrow C Stream Interface in both directions. For export, a
 * schema and a batch generator are placed on the heap behind private_data, and C callbacks turn
 * the generator's results into exported arrays, the end mark or an errno-style code with a stored
 * text. For reading, CStreamReader takes over the source structure, fetches the schema once in
 * open, then imports one array for each call of next. The stream must stay unreleased while its
 * error text is read.
 */
#include "platform/arrow/c_stream.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "platform/arrow/c_data_export.hpp"
#include "platform/arrow/c_data_import.hpp"

namespace plat::arrow {

namespace {

struct StreamExport {
  SchemaPtr schema;
  BatchGenerator next;
  std::string last_error;
};

// Valid only between export_stream and stream_release, which frees the object and clears
// private_data.
StreamExport* state_of(ArrowArrayStream* stream) { return static_cast<StreamExport*>(stream->private_data); }

// The errno-style code that a consumer sees for a producer's error.
int stream_error_code(const Error& error) {
  // Running out of memory has no case here: stream_get_next reports it from its bad_alloc handler.
  switch (error.kind()) {
    case ErrorKind::Io:
      return kStreamCodeIo;
    case ErrorKind::Unsupported:
      return kStreamCodeNotImplemented;
    default:
      return kStreamCodeInvalid;
  }
}

// The callbacks below are entry points from foreign code: no exception may leave them.

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* state = state_of(stream);
  try {
    export_schema(*state->schema, out);
    return 0;
  } catch (const std::exception& e) {
    state->last_error = std::string("failed to export the stream schema: ") + e.what();
    return ENOMEM;
  }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* state = state_of(stream);
  try {
    auto batch = state->next();
    if (!batch) {
      state->last_error = batch.error().chain();
      return stream_error_code(batch.error());
    }
    if (*batch == nullptr) {
      std::memset(out, 0, sizeof *out);  // release == nullptr marks the end of the stream
      return 0;
    }
    // A consumer interprets the arrays by the schema from get_schema, so a batch of another shape
    // must stop here, before anything is exported.
    if (!(*batch)->schema()->equals(*state->schema)) {
      state->last_error = "record batch schema does not match the stream schema";
      return EINVAL;
    }
    export_record_batch(**batch, out);
    return 0;
  } catch (const std::bad_alloc&) {
    state->last_error = "failed to produce the next record batch: out of memory";
    return kStreamCodeOutOfMemory;
  } catch (const std::exception& e) {
    state->last_error = std::string("failed to produce the next record batch: ") + e.what();
    return EIO;
  }
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
  auto* state = state_of(stream);
  // The pointer refers to the stored string, so it holds only until the next failure rewrites the
  // text or the stream is released. A successful call does not clear an earlier text.
  return state->last_error.empty() ? nullptr : state->last_error.c_str();
}

void stream_release(ArrowArrayStream* stream) {
  // A null release callback marks a released stream, which makes a second call do nothing.
  if (stream == nullptr || stream->release == nullptr) return;
  stream->get_schema = nullptr;
  stream->get_next = nullptr;
  stream->get_last_error = nullptr;
  delete state_of(stream);
  stream->release = nullptr;
  stream->private_data = nullptr;
}

std::string stream_error(ArrowArrayStream* stream, int code, const char* what) {
  // The producer owns this text, so it is copied into the message while the stream is still alive.
  // Without a text, the code is described by strerror.
  const char* detail = stream->get_last_error ? stream->get_last_error(stream) : nullptr;
  std::string message = std::string(what) + ": ";
  message += detail != nullptr ? std::string(detail) : std::string(std::strerror(code));
  return message;
}

}  // namespace

void export_stream(SchemaPtr schema, std::vector<RecordBatchPtr> batches, ArrowArrayStream* out) {
  // std::function needs a copyable callable; the shared pointer lets copies of the lambda share
  // one vector instead of duplicating it.
  auto shared = std::make_shared<std::vector<RecordBatchPtr>>(std::move(batches));
  std::size_t position = 0;
  export_stream(std::move(schema),
                [shared, position]() mutable -> Result<RecordBatchPtr> {
                  if (position >= shared->size()) return RecordBatchPtr{};
                  return (*shared)[position++];
                },
                out);
}

void export_stream(SchemaPtr schema, BatchGenerator next, ArrowArrayStream* out) {
  out->get_schema = stream_get_schema;
  out->get_next = stream_get_next;
  out->get_last_error = stream_get_last_error;
  out->release = stream_release;
  out->private_data = new StreamExport{std::move(schema), std::move(next), {}};
}

Result<CStreamReader> CStreamReader::open(ArrowArrayStream* source) {
  if (source == nullptr || source->release == nullptr) {
    return fail("invalid Arrow C stream: missing or released", ErrorKind::InvalidInput);
  }
  // The structure is moved to the heap, so its address stays the same when the reader itself is
  // moved. The source is marked released only after the allocation has succeeded.
  auto stream = std::make_unique<ArrowArrayStream>(*source);
  source->release = nullptr;
  // From here the reader owns the stream, so each early return below releases it through the
  // destructor.
  CStreamReader reader(std::move(stream), nullptr);
  ArrowSchema schema{};
  const int code = reader.stream_->get_schema(reader.stream_.get(), &schema);
  if (code != 0) return fail(stream_error(reader.stream_.get(), code, "failed to read the stream schema"), ErrorKind::Io);
  auto imported = import_schema(&schema);
  if (!imported) return fail(imported.error());
  reader.schema_ = std::move(*imported);
  return reader;
}

CStreamReader::~CStreamReader() {
  if (stream_ && stream_->release != nullptr) stream_->release(stream_.get());
}

Result<RecordBatchPtr> CStreamReader::next() {
  // Once the end was seen, the producer is not asked again. An error does not set the flag, so a
  // call after a failure reaches the producer again.
  if (finished_) return RecordBatchPtr{};
  ArrowArray array{};
  const int code = stream_->get_next(stream_.get(), &array);
  if (code != 0) return fail(stream_error(stream_.get(), code, "failed to read the next record batch"), ErrorKind::Io);
  if (array.release == nullptr) {
    finished_ = true;
    return RecordBatchPtr{};
  }
  // The import consumes the array even when it fails, so there is nothing to release here.
  return import_record_batch(&array, schema_);
}

}  // namespace plat::arrow
