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

// The formats of types this layer names but does not read (Float16, dates, times, durations,
// intervals, large, fixed-size and view binaries, decimals, large, fixed-size and view lists, unions,
// run-end encoded), given their already imported children; nullptr when `format` is none of them.
// Malformed parameters ("w:x", "d:1") are refused. A dictionary is made by `dictionary_type`.
Result<DataTypePtr> parse_unreadable(std::string_view format, std::vector<Field> children);
// A dictionary-encoded type: the index type (an integer) and the type of the dictionary's values.
Result<DataTypePtr> dictionary_type(std::string_view index_format, const DataTypePtr& index_type, Field values);

// int32 pair count, then per pair int32 length + key bytes, int32 length + value bytes (native
// byte order). Empty metadata is encoded as no bytes at all (the pointer is then null).
std::string encode_metadata(const KeyValueMetadata& metadata);
Result<KeyValueMetadata> decode_metadata(const char* encoded);

}  // namespace plat::arrow::c_format
