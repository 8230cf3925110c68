#pragma once
// The C Stream Interface: export a sequence of record batches as an ArrowArrayStream, and read
// one that another producer hands us.

#include <functional>
#include <memory>
#include <vector>

#include "platform/arrow/c_data_interface.h"
#include "platform/arrow/record_batch.hpp"
#include "platform/error/error.hpp"

namespace plat::arrow {

// Produces the next batch, nullptr at the end, or an error. Called on the consumer's thread, by
// one caller at a time (the C stream interface allows no concurrent calls).
using BatchGenerator = std::function<Result<RecordBatchPtr>()>;

// Codes that get_next returns for a producer's failure, by the error's kind: I/O errors 5, running
// out of memory 12, unsupported operations 78, every other error 22.
inline constexpr int kStreamCodeIo = 5;
inline constexpr int kStreamCodeOutOfMemory = 12;
inline constexpr int kStreamCodeInvalid = 22;
inline constexpr int kStreamCodeNotImplemented = 78;

// The stream hands out the batches in order, then the end. Every batch must have `schema`;
// a batch with another schema ends in an error (22) instead. Errors of the generator are
// reported with the code of their kind and their text available through get_last_error.
void export_stream(SchemaPtr schema, std::vector<RecordBatchPtr> batches, ArrowArrayStream* out);
void export_stream(SchemaPtr schema, BatchGenerator next, ArrowArrayStream* out);

// Reads an ArrowArrayStream; takes ownership of it (the source structure is marked released) and
// releases it when the reader is destroyed.
class CStreamReader {
 public:
  static Result<CStreamReader> open(ArrowArrayStream* stream);

  CStreamReader(CStreamReader&&) noexcept = default;
  CStreamReader& operator=(CStreamReader&&) noexcept = default;
  ~CStreamReader();

  const SchemaPtr& schema() const { return schema_; }
  // The next batch, nullptr at the end of the stream.
  Result<RecordBatchPtr> next();

 private:
  CStreamReader(std::unique_ptr<ArrowArrayStream> stream, SchemaPtr schema)
      : stream_(std::move(stream)), schema_(std::move(schema)) {}

  std::unique_ptr<ArrowArrayStream> stream_;
  SchemaPtr schema_;
  bool finished_ = false;
};

}  // namespace plat::arrow
