#pragma once
// Reading enumerations out of parsed JSON with the system's record rules, and the messages that go with
// them: a unit variant is its name as a string, or an object whose only key is the name with null or an
// empty object as its value. Also the inverse of `at()`, for callers that report a reader's error with
// its description and position apart.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json/json_record.hpp"
#include "platform/json/json_value.hpp"

namespace plat::json {

// The allowed names, each in backticks: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
inline std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// "unknown variant `x`, expected one of `a`, `b`, `c` at line L column C"
inline Error unknown_variant(std::string_view got, std::span<const std::string_view> allowed, Position pos) {
  return Error("unknown variant `" + std::string(got) + "`, expected " + one_of(allowed) + at(pos), ErrorKind::Parse);
}

// "invalid length N, expected <what> at line L column C"
inline Error invalid_length(std::size_t length, std::string_view expected, Position pos) {
  return Error("invalid length " + std::to_string(length) + ", expected " + std::string(expected) + at(pos),
               ErrorKind::Parse);
}

// The index in `names` of the unit variant that `v` names.
inline Result<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names) {
  auto index_of = [&](const std::string& name, Position pos) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return fail(unknown_variant(name, names, pos));
  };
  if (v.is_string()) return index_of(v.text, v.end);
  if (v.is_object()) {
    if (v.keys.size() != 1) return fail(invalid_length(v.keys.size(), "map with a single key", v.end));
    auto index = index_of(v.keys[0], v.key_ends[0]);
    if (!index) return index;
    const Value& content = v.values[0];
    const bool empty_object = content.is_object() && content.keys.empty();
    if (!content.is_null() && !empty_object) return fail(invalid_type(content, "unit variant"));
    return index;
  }
  return fail(invalid_type(v, "string or map"));
}

// A reader's message split into its description and the position that `at()` appended.
struct PlacedMessage {
  std::string description;
  std::optional<Position> position;
};

inline PlacedMessage split_position(std::string_view message) {
  constexpr std::string_view kLine = " at line ";
  constexpr std::string_view kColumn = " column ";
  const std::size_t at_line = message.rfind(kLine);
  if (at_line == std::string_view::npos) return {std::string(message), std::nullopt};
  std::string_view rest = message.substr(at_line + kLine.size());
  auto take_number = [](std::string_view& s, std::uint32_t& out) {
    std::size_t n = 0;
    std::uint64_t value = 0;
    while (n < s.size() && n < 10 && s[n] >= '0' && s[n] <= '9') value = value * 10 + static_cast<unsigned>(s[n++] - '0');
    if (n == 0 || value > UINT32_MAX) return false;
    out = static_cast<std::uint32_t>(value);
    s.remove_prefix(n);
    return true;
  };
  Position pos;
  if (!take_number(rest, pos.line) || !rest.starts_with(kColumn)) return {std::string(message), std::nullopt};
  rest.remove_prefix(kColumn.size());
  if (!take_number(rest, pos.column) || !rest.empty()) return {std::string(message), std::nullopt};
  return {std::string(message.substr(0, at_line)), pos};
}

}  // namespace plat::json
