#pragma once
// A term: one value of one field as a byte string whose unsigned byte order is the value order. Byte 0
// is the value's type code; numbers are 8 bytes big-endian in an order-preserving form; a JSON term
// holds its path (segments joined by 0x01), the end-of-path byte 0x00, then a typed value.
//
// Malformed terms are programming errors: an empty term, an invalid type code or a missing end-of-path
// byte where one is required throw std::logic_error (std::out_of_range for an empty term).

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarrix/src/schema/date_time.hpp"
#include "quarrix/src/schema/facet.hpp"
#include "quarrix/src/schema/schema.hpp"

namespace quarrix {

enum class ValueType : std::uint8_t {
  Str = 's',
  U64 = 'u',
  I64 = 'i',
  F64 = 'f',
  Bool = 'o',
  Date = 'd',
  Facet = 'h',
  Bytes = 'b',
  Json = 'j',
  IpAddr = 'p',
};

std::optional<ValueType> value_type_from_code(std::uint8_t code);
const char* value_type_name(ValueType type);

using Ipv6Addr = std::array<std::uint8_t, 16>;

// Order-preserving u64 forms shared by terms and columns.
std::uint64_t i64_to_u64(std::int64_t v);
std::int64_t u64_to_i64(std::uint64_t v);
std::uint64_t f64_to_u64(double v);
double u64_to_f64(std::uint64_t v);

// A type code followed by value bytes: a term without its field, or the part of a JSON term after the
// end-of-path byte. Every accessor validates the code first; a wrong code or length answers none.
class ValueBytes {
 public:
  explicit ValueBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  ValueType typ() const;
  std::span<const std::uint8_t> value_bytes() const { return bytes_.subspan(1); }
  bool empty() const { return bytes_.empty(); }

  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<double> as_f64() const;
  std::optional<bool> as_bool() const;
  std::optional<DateTime> as_date() const;
  std::optional<Ipv6Addr> as_ip_addr() const;
  std::optional<std::string_view> as_str() const;
  std::optional<Facet> as_facet() const;
  std::optional<std::span<const std::uint8_t>> as_bytes() const;
  // The path (0x01 between segments) and the typed value after the end-of-path byte.
  std::optional<std::pair<std::string_view, ValueBytes>> as_json() const;

  // "type=" + type + ", " + value; the value is left out when its accessor answers none.
  std::string to_string() const;

 private:
  std::optional<std::uint64_t> fixed_u64(ValueType expected) const;
  std::span<const std::uint8_t> bytes_;
};

class Term {
 public:
  // A term of `field` holding only the type code.
  static Term with_type(ValueType type, Field field);

  static Term from_field_text(Field field, std::string_view text);
  static Term from_field_u64(Field field, std::uint64_t value);
  static Term from_field_i64(Field field, std::int64_t value);
  static Term from_field_f64(Field field, double value);
  static Term from_field_bool(Field field, bool value);
  // Full nanosecond precision (range bounds); index terms use `from_field_date_for_index`.
  static Term from_field_date(Field field, DateTime value);
  static Term from_field_date_for_index(Field field, DateTime value) {
    return from_field_date(field, value.truncate_to_seconds());
  }
  static Term from_field_ip_addr(Field field, const Ipv6Addr& addr);
  static Term from_field_bytes(Field field, std::span<const std::uint8_t> bytes);
  static Term from_facet(Field field, const Facet& facet);
  // 'j' + the path segments of `path_text` (see split_json_path) + the end-of-path byte.
  static Term json_prefix(Field field, std::string_view path_text, bool expand_dots);

  Field field() const { return field_; }
  void set_field(Field field) { field_ = field; }
  ValueType typ() const;
  ValueBytes value() const { return ValueBytes(bytes_); }
  // The bytes after the type code: the key of the term in its field's term dictionary.
  std::span<const std::uint8_t> serialized_value_bytes() const { return std::span(bytes_).subspan(1); }
  // The value's own bytes; for a JSON term those after the end-of-path byte and the inner type code.
  std::vector<std::uint8_t> raw_value_bytes() const;
  const std::vector<std::uint8_t>& serialized_term() const { return bytes_; }
  bool is_empty() const { return bytes_.size() <= 1; }

  // Appends bytes after the current value (building JSON values on a prefix).
  void append_bytes(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void append_u64_be(std::uint64_t v);

  std::string to_string() const;

  bool operator==(const Term&) const = default;
  auto operator<=>(const Term&) const = default;

 private:
  Term(Field field, std::vector<std::uint8_t> bytes) : field_(field), bytes_(std::move(bytes)) {}
  void set_value(std::span<const std::uint8_t> bytes);
  void set_u64_value(std::uint64_t v);

  Field field_;
  std::vector<std::uint8_t> bytes_;
};

// The typed form of a JSON value text on a JSON prefix term: the first reading that fits among an
// RFC 3339 date-time ('d', seconds only when `truncate_dates`), an i64, a u64, a float, true/false.
// None when the text has no typed form (a date outside the nanosecond range included); the caller
// then keeps only the text form.
std::optional<Term> json_term_with_typed_value(const Term& prefix, std::string_view text, bool truncate_dates);

}  // namespace quarrix
