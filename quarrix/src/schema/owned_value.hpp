#pragma once
// The value of one document field: a typed, possibly nested value.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/json_value.hpp"
#include "quarrix/src/schema/date_time.hpp"
#include "quarrix/src/schema/facet.hpp"
#include "quarrix/src/tokenizer/token.hpp"

namespace quarrix {

struct Bytes {
  std::vector<std::uint8_t> data;
  bool operator==(const Bytes&) const = default;
};

// An IPv6 address, the octets in address order (most significant first).
struct IpAddr {
  std::array<std::uint8_t, 16> octets{};
  bool operator==(const IpAddr&) const = default;
};

struct NullValue {
  bool operator==(const NullValue&) const = default;
};

class OwnedValue;
using OwnedArray = std::vector<OwnedValue>;
// Entries in stored order; keys may repeat.
using OwnedObject = std::vector<std::pair<std::string, OwnedValue>>;

class OwnedValue {
 public:
  using Variant = std::variant<NullValue, std::string, PreTokenizedString, std::uint64_t, std::int64_t, double, bool,
                               DateTime, Facet, Bytes, OwnedArray, OwnedObject, IpAddr>;

  OwnedValue() = default;
  OwnedValue(NullValue) {}                                     // NOLINT(google-explicit-constructor)
  OwnedValue(std::string s) : v_(std::move(s)) {}              // NOLINT(google-explicit-constructor)
  OwnedValue(const char* s) : v_(std::string(s)) {}            // NOLINT(google-explicit-constructor)
  OwnedValue(PreTokenizedString p) : v_(std::move(p)) {}       // NOLINT(google-explicit-constructor)
  OwnedValue(std::uint64_t u) : v_(u) {}                       // NOLINT(google-explicit-constructor)
  OwnedValue(std::int64_t i) : v_(i) {}                        // NOLINT(google-explicit-constructor)
  OwnedValue(double f) : v_(f) {}                              // NOLINT(google-explicit-constructor)
  OwnedValue(bool b) : v_(b) {}                                // NOLINT(google-explicit-constructor)
  OwnedValue(DateTime d) : v_(d) {}                            // NOLINT(google-explicit-constructor)
  OwnedValue(Facet f) : v_(std::move(f)) {}                    // NOLINT(google-explicit-constructor)
  OwnedValue(Bytes b) : v_(std::move(b)) {}                    // NOLINT(google-explicit-constructor)
  OwnedValue(OwnedArray a) : v_(std::move(a)) {}               // NOLINT(google-explicit-constructor)
  OwnedValue(OwnedObject o) : v_(std::move(o)) {}              // NOLINT(google-explicit-constructor)
  OwnedValue(IpAddr ip) : v_(ip) {}                            // NOLINT(google-explicit-constructor)

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  template <typename T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v_); }

  // Converts parsed JSON: null, bool; integers that fit i64 -> i64, larger non-negative ones -> u64,
  // other numbers -> f64; a non-empty string starting with an ASCII digit that reads as an RFC 3339
  // date-time -> date (UTC, nanoseconds; kept as a string when out of the date range); arrays and
  // objects member by member, object members in ascending byte order of the keys, a repeated key
  // keeping its last value.
  static OwnedValue from_json(const plat::json::Value& json);

  // Floats compare by their bits, so that -0.0 differs from 0.0 and a NaN equals itself.
  friend bool operator==(const OwnedValue& a, const OwnedValue& b);

 private:
  Variant v_;
};

}  // namespace quarrix
