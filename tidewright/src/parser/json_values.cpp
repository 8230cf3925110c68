/*
 * Reads typed values out of parsed JSON without converting between types, so a value of the wrong
 * type is treated like a missing key. The member readers share one lookup that accepts a null
 * pointer and returns one when it finds nothing, so nested lookups can be chained without checks
 * in between.
 */
#include "tidewright/src/parser/json_values.hpp"

#include <charconv>

#include "platform/json/json_to_nlohmann.hpp"
#include "platform/json/json_writer.hpp"
#include "platform/text/unicode_space.hpp"

namespace tw {

const JsonValue* json_member(const JsonValue* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  return object->find(key);
}

std::optional<std::int64_t> json_integer(const JsonValue* value) {
  if (value == nullptr || !value->is_integer_literal()) return std::nullopt;
  const std::string& t = value->text;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // A literal outside the signed 64-bit range gives nothing: 9223372036854775807 is accepted,
  // 9223372036854775808 is not.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return out;
}

std::optional<std::string> json_text_member(const JsonValue* object, std::string_view key) {
  const JsonValue* v = json_member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->text;
}

std::optional<bool> json_flag_member(const JsonValue* object, std::string_view key) {
  const JsonValue* v = json_member(object, key);
  // An empty result keeps a missing flag apart from one that is present and false.
  if (v == nullptr || v->type != JsonValue::Type::Bool) return std::nullopt;
  return v->boolean;
}

std::optional<std::int64_t> json_integer_member(const JsonValue* object, std::string_view key) {
  return json_integer(json_member(object, key));
}

std::string json_text_or(const JsonValue* object, std::string_view key, std::string_view fallback) {
  auto text = json_text_member(object, key);
  // An empty JSON string is still a string, so it is returned as it is and does not bring in the
  // fallback.
  return text ? std::move(*text) : std::string(fallback);
}

std::optional<std::string> compact_json(const JsonValue& value) {
  auto doc = plat::json::to_nlohmann<plat::json::SortedJson>(value);
  if (!doc) return std::nullopt;
  return plat::json::to_compact_sorted(*doc);
}

std::optional<JsonValue> parse_json_line(std::string_view line) {
  const std::string_view trimmed = plat::trim_unicode_white_space(line);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = plat::json::parse(trimmed);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace tw
