#pragma once
// The two JSON text forms the system writes: pretty (two-space indent, no final line break) and
// compact with every object's keys in ascending byte order.

#include <string>

#include <nlohmann/json.hpp>

namespace plat::json {

// Keeps members in insertion order; use for records whose key order is fixed.
using OrderedJson = nlohmann::ordered_json;
// Keeps members sorted by key.
using SortedJson = nlohmann::json;

// Two-space indentation, "key": value, "{}" for an empty object, no line break after the last brace.
// Ill-formed UTF-8 in strings is written as U+FFFD.
std::string to_pretty(const OrderedJson& value);
std::string to_pretty(const SortedJson& value);

// Compact, keys sorted ascending by bytes at every level.
std::string to_compact_sorted(const SortedJson& value);

}  // namespace plat::json
