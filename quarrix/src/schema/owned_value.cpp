/*
 * Builds typed values from parsed JSON and compares them. from_json switches on the JSON type and
 * calls itself for array items and object members, so its recursion follows the nesting of the
 * input. Numbers and strings go through helpers that pick the number type or detect a date.
 */
#include "quarrix/src/schema/owned_value.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <map>

#include "platform/time/utc_time.hpp"

namespace quarrix {
namespace {

OwnedValue number_from_json(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const bool integral = text.find_first_of(".eE") == std::string::npos;
  if (integral) {
    std::int64_t i = 0;
    auto [p, ec] = std::from_chars(first, last, i);
    if (ec == std::errc() && p == last) return OwnedValue(i);
    // A negative number cannot be unsigned, so one below the i64 range goes on to double;
    // 9223372036854775808, one past the i64 maximum, becomes u64.
    if (text[0] != '-') {
      std::uint64_t u = 0;
      auto [pu, ecu] = std::from_chars(first, last, u);
      if (ecu == std::errc() && pu == last) return OwnedValue(u);
    }
  }
  // strtod gives the correctly rounded value, infinities for overflow.
  return OwnedValue(std::strtod(text.c_str(), nullptr));
}

std::optional<std::int64_t> date_nanos(const std::string& text) {
  // A nullopt from here makes from_json keep the text as a string.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  auto t = plat::parse_rfc3339(text);
  if (!t) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (t->seconds > kMax / 1'000'000'000 || t->seconds < kMin / 1'000'000'000 + 1) return std::nullopt;
  return t->seconds * 1'000'000'000 + static_cast<std::int64_t>(t->nanos);
}

}  // namespace

OwnedValue OwnedValue::from_json(const plat::json::Value& json) {
  using T = plat::json::Value::Type;
  switch (json.type) {
    case T::Null:
      return OwnedValue();
    case T::Bool:
      return OwnedValue(json.boolean);
    case T::Number:
      return number_from_json(json.text);
    case T::String:
      if (auto nanos = date_nanos(json.text)) return OwnedValue(DateTime{*nanos});
      return OwnedValue(json.text);
    case T::Array: {
      OwnedArray out;
      out.reserve(json.items.size());
      for (const auto& item : json.items) out.push_back(from_json(item));
      return OwnedValue(std::move(out));
    }
    case T::Object: {
      // Assigning by key lets a later duplicate win while the map sorts: b:1, a:2, b:3 gives a:2,
      // b:3. The pointers refer into json, so no subtree is copied here.
      std::map<std::string, const plat::json::Value*> members;
      for (std::size_t i = 0; i < json.keys.size(); ++i) members[json.keys[i]] = &json.values[i];
      OwnedObject out;
      out.reserve(members.size());
      for (const auto& [key, value] : members) out.emplace_back(key, from_json(*value));
      return OwnedValue(std::move(out));
    }
  }
  return OwnedValue();
}

bool operator==(const OwnedValue& a, const OwnedValue& b) {
  // The held type counts too: i64 1 and u64 1 differ.
  if (a.v_.index() != b.v_.index()) return false;
  if (const double* fa = std::get_if<double>(&a.v_)) {
    return std::bit_cast<std::uint64_t>(*fa) == std::bit_cast<std::uint64_t>(std::get<double>(b.v_));
  }
  // Nested arrays and objects compare their elements with this same operator, so floats inside
  // them are compared by bits as well.
  return a.v_ == b.v_;
}

}  // namespace quarrix
