#pragma once
// The Arrow schema as Parquet files carry it in their key-value metadata, so that a reader gets
// back the exact Arrow types (time units, 32-bit integers) rather than what it would derive from
// the Parquet schema alone.

#include <string>
#include <string_view>

#include "platform/arrow/schema.hpp"

namespace tw {

inline constexpr std::string_view kArrowSchemaMetadataKey = "ARROW:schema";

// The schema as one framed IPC schema message (continuation marker, length, flatbuffer), base64.
std::string arrow_schema_metadata_value(const plat::arrow::Schema& schema);

}  // namespace tw
