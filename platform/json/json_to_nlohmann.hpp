#pragma once
// Turns a document read by the strict reader into an nlohmann document for editing and writing back.
// Works for both member orders (`OrderedJson` keeps the input order, `SortedJson` sorts).

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "platform/error/error.hpp"
#include "platform/json/json_value.hpp"

namespace plat::json {

// Integers that fit 64 bits stay integers; other numbers become doubles, and one beyond the range of
// a double is an error. A key given twice keeps its last value (at its first place, for an ordered
// document).
template <typename Json>
Result<Json> to_nlohmann(const Value& v) {
  switch (v.type) {
    case Value::Type::Null: return Json(nullptr);
    case Value::Type::Bool: return Json(v.boolean);
    case Value::Type::String: return Json(v.text);
    case Value::Type::Number: {
      const std::string& t = v.text;
      const char* first = t.data();
      const char* last = t.data() + t.size();
      if (v.is_integer_literal()) {
        std::int64_t i = 0;
        if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) return Json(i);
        std::uint64_t u = 0;
        if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) return Json(u);
      }
      double d = 0;
      const auto r = std::from_chars(first, last, d);
      if (r.ec == std::errc::result_out_of_range) {
        // Too small for a double reads as zero, as other readers do; too large is refused.
        const bool tiny = t.find("e-") != std::string::npos || t.find("E-") != std::string::npos ||
                          t.starts_with("0.") || t.starts_with("-0.");
        if (tiny) return Json(t.starts_with("-") ? -0.0 : 0.0);
      }
      if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) {
        return fail(Error("number out of range" + at(v.end), ErrorKind::Parse));
      }
      return Json(d);
    }
    case Value::Type::Array: {
      Json out = Json::array();
      for (const auto& item : v.items) {
        auto converted = to_nlohmann<Json>(item);
        if (!converted) return converted;
        out.push_back(std::move(*converted));
      }
      return out;
    }
    case Value::Type::Object: {
      Json out = Json::object();
      for (std::size_t i = 0; i < v.keys.size(); ++i) {
        auto converted = to_nlohmann<Json>(v.values[i]);
        if (!converted) return converted;
        out[v.keys[i]] = std::move(*converted);
      }
      return out;
    }
  }
  return Json(nullptr);
}

}  // namespace plat::json
