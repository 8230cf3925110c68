#pragma once
// The value rules the readers apply to parsed JSON: a text only from a JSON string, a flag only from
// a JSON boolean, an integer only from a number written without fraction or exponent that fits 64
// bits. A key that occurs twice counts with its last value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_value.hpp"

namespace tw {

using JsonValue = plat::json::Value;

// The member `key` of `object` when it is a JSON object holding that key; nullptr otherwise.
const JsonValue* json_member(const JsonValue* object, std::string_view key);
inline const JsonValue* json_member(const JsonValue& object, std::string_view key) {
  return json_member(&object, key);
}

// The value as a signed 64-bit integer, when it is an integer literal within range.
std::optional<std::int64_t> json_integer(const JsonValue* value);

std::optional<std::string> json_text_member(const JsonValue* object, std::string_view key);
std::optional<bool> json_flag_member(const JsonValue* object, std::string_view key);
std::optional<std::int64_t> json_integer_member(const JsonValue* object, std::string_view key);

inline std::optional<std::string> json_text_member(const JsonValue& o, std::string_view k) {
  return json_text_member(&o, k);
}
inline std::optional<bool> json_flag_member(const JsonValue& o, std::string_view k) { return json_flag_member(&o, k); }
inline std::optional<std::int64_t> json_integer_member(const JsonValue& o, std::string_view k) {
  return json_integer_member(&o, k);
}

// The text of a string value at `key`, when the member is a string; `fallback` otherwise.
std::string json_text_or(const JsonValue* object, std::string_view key, std::string_view fallback);

// The value written back as compact JSON: no white space, object keys in ascending byte order at every
// level (a duplicated key keeps its last value), non-ASCII characters as they are. None when it holds a
// number beyond the range of a double, which cannot be written back faithfully.
std::optional<std::string> compact_json(const JsonValue& value);

// Trims Unicode white space off `line` and parses the rest as one JSON value; none when the trimmed
// line is empty or is not JSON.
std::optional<JsonValue> parse_json_line(std::string_view line);

}  // namespace tw
