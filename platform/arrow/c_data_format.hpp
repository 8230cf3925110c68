#pragma once
// Format strings of the C Data Interface ("i", "u", "tsu:", "+s", ...) and its metadata encoding.

#include <optional>
#include <string>
#include <string_view>

#include "platform/arrow/data_type.hpp"
#include "platform/error/error.hpp"

namespace plat::arrow::c_format {

std::string format_of(const DataType& type);

struct Parsed {
  TypeId id;
  TimeUnit unit = TimeUnit::Second;
  std::optional<std::string> timezone;
};
Result<Parsed> parse(std::string_view format);

// int32 pair count, then per pair int32 length + key bytes, int32 length + value bytes (native
// byte order). Empty metadata is encoded as no bytes at all (the pointer is then null).
std::string encode_metadata(const KeyValueMetadata& metadata);
Result<KeyValueMetadata> decode_metadata(const char* encoded);

}  // namespace plat::arrow::c_format
