#pragma once
// Hands a record-batch reader of the index client to a C caller as an Arrow C stream. Every stream
// entry point goes through here: the stream owns the reader (and with it the reader's share of the
// opened indexes), and a reader's failure reaches the caller as code 22 with "External error: " and
// the reader's text from get_last_error.

#include <memory>
#include <utility>

#include "platform/arrow/c_stream.hpp"

namespace quarrix::client {

// `Reader` has schema() and next_batch() -> BatchResult (QuarrixBatchReader, MultiIndexReader).
template <typename Reader>
void export_reader_stream(Reader reader, ArrowArrayStream* out) {
  auto owned = std::make_shared<Reader>(std::move(reader));
  plat::arrow::SchemaPtr schema = owned->schema();
  plat::arrow::export_stream(
      std::move(schema),
      [owned]() -> plat::Result<plat::arrow::RecordBatchPtr> {
        auto batch = owned->next_batch();
        if (!batch) return plat::fail(batch.error().to_platform());
        return std::move(*batch);
      },
      out);
}

}  // namespace quarrix::client
