/*
 * Encodes the schema as an IPC message, frames it in a byte buffer and turns that into text.
 * `bytes` may point into `framed` rather than copy it, so the buffer must outlive the conversion.
 */
#include "duckdb.hpp"
#include "duckdb/common/types/blob.hpp"

#include "tidewright/src/ingestion/parquet/arrow_schema_metadata.hpp"

#include <cstdint>
#include <vector>

#include "platform/arrow/ipc_message.hpp"
#include "platform/arrow/ipc_stream.hpp"

namespace tw {

std::string arrow_schema_metadata_value(const plat::arrow::Schema& schema) {
  std::vector<std::uint8_t> framed;
  plat::arrow::append_framed_message(plat::arrow::encode_schema_message(schema), framed);
  const duckdb::string_t bytes(reinterpret_cast<const char*>(framed.data()), static_cast<std::uint32_t>(framed.size()));
  return duckdb::Blob::ToBase64(bytes);
}

}  // namespace tw
