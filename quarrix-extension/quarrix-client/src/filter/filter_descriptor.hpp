#pragma once
// The filter request that the database extension pushes down with a scan or a count, as JSON:
// {"filters":[...], "limit":N, "count_only":true}, and its entries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_value.hpp"
#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix::client {

enum class FilterType : std::uint8_t {
  Equal,
  NotEqual,
  GreaterThan,
  GreaterThanOrEqual,
  LessThan,
  LessThanOrEqual,
  In,
  IsNull,
  IsNotNull,  // "is_not_null" or "exists"
  LikeTerm,
  LikeAllTerms,
  LikePrefix,
  Or,
};

// The type's name in messages: "Equal", "NotEqual", ..., "Or".
const char* filter_type_name(FilterType type);
bool is_range_type(FilterType type);

struct FilterEntry {
  std::string field;
  FilterType type = FilterType::Equal;
  // Absent when missing or JSON null.
  std::optional<plat::json::Value> value;
  std::optional<std::vector<plat::json::Value>> values;
  std::optional<std::vector<FilterEntry>> filters;
  std::optional<std::vector<std::string>> json_path;
};

struct FilterDescriptor {
  std::vector<FilterEntry> filters;
  std::optional<std::uint64_t> limit;
  std::optional<bool> count_only;
};

// Decodes a request; failures are InvalidArgument "invalid filter JSON: " and the JSON reader's
// message with its position.
Result<FilterDescriptor> parse_filter_descriptor(std::string_view request);

// `value` as compact JSON (numbers as written, strings quoted).
std::string compact_json(const plat::json::Value& value);

}  // namespace quarrix::client
