/*
 * Builds the byte strings that stand for single field values, reads them back and prints them. The
 * from_field functions start with a lone type code from with_type and then fill in the value once,
 * while json_prefix leaves a term open so that a typed value can be appended later. Numbers pass
 * through order-preserving u64 forms and are written big-endian, so comparing bytes compares
 * values of one type. Reading goes through ValueBytes, which borrows the term's bytes and checks
 * the type code first. json_term_with_typed_value picks a type for a piece of JSON text and
 * completes a copy of the prefix.
 */
#include "quarrix/src/schema/term.hpp"

#include <arpa/inet.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/text/utf8.hpp"
#include "quarrix/common/json_path_writer.hpp"
#include "quarrix/src/error/diagnostic_form.hpp"
#include "quarrix/src/schema/json_path.hpp"

namespace quarrix {
namespace {

// The sign bit of a 64-bit integer or double, flipped or set by the order-preserving forms below.
constexpr std::uint64_t kHighBit = std::uint64_t{1} << 63;

[[noreturn]] void invalid_type_code() { throw std::logic_error("The term has an invalid type code"); }
[[noreturn]] void not_a_json_prefix() { throw std::logic_error("expecting a Term with a json type and json path"); }

// Shared by both typ methods. Empty input throws std::out_of_range and an unknown code throws
// std::logic_error, so a malformed term surfaces here and not as an empty result.
ValueType checked_type(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) throw std::out_of_range("index out of bounds: the len is 0 but the index is 0");
  const auto type = value_type_from_code(bytes[0]);
  if (!type) invalid_type_code();
  return *type;
}

// Mirror of append_u64_be. The caller passes exactly 8 bytes; with more, the leading ones would be
// shifted out.
std::uint64_t load_be(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

bool valid_utf8(std::string_view s) { return plat::is_valid_utf8(s); }

std::string_view as_view(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::string format_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const double mag = std::fabs(v);
  // Very large and very small magnitudes use exponent form; zero is excluded so that it prints as
  // 0.0. The limits also keep the fixed form below short enough for the buffer.
  if (mag >= 1e16 || (mag != 0 && mag < 1e-4)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    const auto e = s.find('e');
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    std::string sign;
    if (exp[0] == '-' || exp[0] == '+') {
      if (exp[0] == '-') sign = "-";
      // std::to_chars writes a sign and at least two exponent digits. Dropping the plus and the
      // leading zeros turns 1e+16 into 1e16 and 1e-05 into 1e-5.
      exp.erase(0, 1);
    }
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + sign + exp;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Keeps whole floats distinct from integers in printed terms: 3 becomes 3.0.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string format_ip(const Ipv6Addr& addr) {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, addr.data(), buf, sizeof buf) == nullptr) return "";
  return buf;
}

// A value whose accessor answers none adds nothing, but typ still throws on an empty or unknown
// code. For JSON the inner value prints its own type, so path a, b with the number 5 gives
// "type=Json, path=a.b, type=U64, 5".
void write_value(std::string& out, const ValueBytes& v) {
  switch (v.typ()) {
    case ValueType::Str:
      if (auto s = v.as_str()) out += quoted_text(*s);
      break;
    case ValueType::U64:
      if (auto x = v.as_u64()) out += std::to_string(*x);
      break;
    case ValueType::I64:
      if (auto x = v.as_i64()) out += std::to_string(*x);
      break;
    case ValueType::F64:
      if (auto x = v.as_f64()) out += format_f64(*x);
      break;
    case ValueType::Bool:
      if (auto x = v.as_bool()) out += *x ? "true" : "false";
      break;
    case ValueType::Date:
      if (auto x = v.as_date()) out += x->to_rfc3339();
      break;
    case ValueType::Facet:
      if (auto x = v.as_facet()) out += x->to_string();
      break;
    case ValueType::Bytes:
      if (auto x = v.as_bytes()) {
        out += "[";
        for (std::size_t i = 0; i < x->size(); ++i) {
          if (i > 0) out += ", ";
          out += std::to_string((*x)[i]);
        }
        out += "]";
      }
      break;
    case ValueType::IpAddr:
      if (auto x = v.as_ip_addr()) out += format_ip(*x);
      break;
    case ValueType::Json:
      if (auto x = v.as_json()) {
        out += "path=";
        // Separators turn into dots for display only. A dot inside a segment looks the same
        // afterwards, so this text cannot be split back into segments.
        for (const char c : x->first) out.push_back(c == kJsonPathSegmentSep ? '.' : c);
        out += ", ";
        // A bare prefix has no typed value to show.
        if (auto inner = x->second; !inner.empty()) out += inner.to_string();
      }
      break;
  }
}

// Decimal integer: an optional sign and digits only.
bool is_decimal_integer(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<double> parse_float(std::string_view s) {
  // std::from_chars does not accept a leading plus, so one is removed. The test on the next
  // character keeps inputs such as "+-1" from slipping through as -1.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    // The whole text was a number, just not one a double can hold, and std::from_chars leaves v
    // unset in that case. strtod supplies the replacement: 1e400 gives infinity.
    if (r.ec == std::errc::result_out_of_range && r.ptr == s.data() + s.size()) {
      // Magnitudes beyond the double range read as infinity, tiny ones as zero.
      return std::strtod(std::string(s).c_str(), nullptr);
    }
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<ValueType> value_type_from_code(std::uint8_t code) {
  switch (code) {
    // This list must match the enumerators of ValueType, since the cast relies on it. A new type
    // that is missing here would be treated as an invalid code.
    case 's': case 'u': case 'i': case 'f': case 'o': case 'd': case 'h': case 'b': case 'j': case 'p':
      return static_cast<ValueType>(code);
    default:
      return std::nullopt;
  }
}

const char* value_type_name(ValueType type) {
  switch (type) {
    case ValueType::Str: return "Str";
    case ValueType::U64: return "U64";
    case ValueType::I64: return "I64";
    case ValueType::F64: return "F64";
    case ValueType::Bool: return "Bool";
    case ValueType::Date: return "Date";
    case ValueType::Facet: return "Facet";
    case ValueType::Bytes: return "Bytes";
    case ValueType::Json: return "Json";
    case ValueType::IpAddr: return "IpAddr";
  }
  return "";
}

// Flipping the sign bit moves negatives below positives in unsigned order: -1 becomes
// 0x7FFFFFFFFFFFFFFF, 0 becomes 0x8000000000000000 and 1 becomes 0x8000000000000001. The same flip
// undoes it.
std::uint64_t i64_to_u64(std::int64_t v) { return static_cast<std::uint64_t>(v) ^ kHighBit; }
std::int64_t u64_to_i64(std::uint64_t v) { return static_cast<std::int64_t>(v ^ kHighBit); }
// Positive doubles already sort by their bits and just need the high bit set to land above the
// negatives. Negative ones sort backwards, so all their bits are inverted: -2.0 gives
// 0x3FFFFFFFFFFFFFFF, below -1.0 at 0x400FFFFFFFFFFFFF.
std::uint64_t f64_to_u64(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits & kHighBit) ? ~bits : bits | kHighBit;
}
// A set high bit marks a value that was not negative, which tells the two cases of f64_to_u64
// apart.
double u64_to_f64(std::uint64_t v) { return std::bit_cast<double>((v & kHighBit) ? v ^ kHighBit : ~v); }

// ---- ValueBytes

ValueType ValueBytes::typ() const { return checked_type(bytes_); }

std::optional<std::uint64_t> ValueBytes::fixed_u64(ValueType expected) const {
  // Nine bytes are the type code plus an 8-byte number. A wrong type or length answers none, while
  // a bad code has already thrown inside typ.
  if (typ() != expected || bytes_.size() != 9) return std::nullopt;
  return load_be(bytes_.subspan(1));
}

std::optional<std::uint64_t> ValueBytes::as_u64() const { return fixed_u64(ValueType::U64); }
std::optional<std::int64_t> ValueBytes::as_i64() const {
  auto v = fixed_u64(ValueType::I64);
  return v ? std::optional(u64_to_i64(*v)) : std::nullopt;
}
std::optional<double> ValueBytes::as_f64() const {
  auto v = fixed_u64(ValueType::F64);
  return v ? std::optional(u64_to_f64(*v)) : std::nullopt;
}
std::optional<bool> ValueBytes::as_bool() const {
  auto v = fixed_u64(ValueType::Bool);
  return v ? std::optional(*v != 0) : std::nullopt;
}
std::optional<DateTime> ValueBytes::as_date() const {
  auto v = fixed_u64(ValueType::Date);
  return v ? std::optional(DateTime::from_timestamp_nanos(u64_to_i64(*v))) : std::nullopt;
}
std::optional<Ipv6Addr> ValueBytes::as_ip_addr() const {
  if (typ() != ValueType::IpAddr || bytes_.size() != 17) return std::nullopt;
  Ipv6Addr a;
  std::memcpy(a.data(), bytes_.data() + 1, 16);
  return a;
}
// The view points into the bytes this object was built on and is valid only as long as they are.
// Text that is not valid UTF-8 answers none.
std::optional<std::string_view> ValueBytes::as_str() const {
  if (typ() != ValueType::Str) return std::nullopt;
  const auto s = as_view(value_bytes());
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}
std::optional<Facet> ValueBytes::as_facet() const {
  if (typ() != ValueType::Facet) return std::nullopt;
  const auto s = as_view(value_bytes());
  if (!valid_utf8(s)) return std::nullopt;
  return Facet::from_encoded(std::string(s));
}
std::optional<std::span<const std::uint8_t>> ValueBytes::as_bytes() const {
  if (typ() != ValueType::Bytes) return std::nullopt;
  return value_bytes();
}
std::optional<std::pair<std::string_view, ValueBytes>> ValueBytes::as_json() const {
  if (typ() != ValueType::Json) return std::nullopt;
  const auto v = value_bytes();
  const auto s = as_view(v);
  // The first zero byte ends the path. Later zeros belong to the value, such as the leading bytes
  // of a small big-endian number, so searching from the back would be wrong.
  const auto end = s.find('\0');
  if (end == std::string_view::npos) return std::nullopt;
  // The inner part is not checked here. It is empty for a bare prefix, and calling typ on it would
  // then throw.
  return std::pair<std::string_view, ValueBytes>{s.substr(0, end), ValueBytes(v.subspan(end + 1))};
}

std::string ValueBytes::to_string() const {
  std::string out = "type=";
  out += value_type_name(typ());
  out += ", ";
  write_value(out, *this);
  return out;
}

// ---- Term

Term Term::with_type(ValueType type, Field field) { return Term(field, {static_cast<std::uint8_t>(type)}); }

void Term::set_value(std::span<const std::uint8_t> bytes) {
  // A value may be set once, straight after with_type. Appending to an existing value would
  // silently merge two values into one term.
  if (!is_empty()) throw std::logic_error("assertion failed: self.is_empty()");
  append_bytes(bytes);
}

// Highest byte first, so that byte order equals numeric order.
void Term::append_u64_be(std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void Term::set_u64_value(std::uint64_t v) {
  if (!is_empty()) throw std::logic_error("assertion failed: self.is_empty()");
  append_u64_be(v);
}

Term Term::from_field_text(Field field, std::string_view text) {
  Term t = with_type(ValueType::Str, field);
  t.set_value({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return t;
}
Term Term::from_field_u64(Field field, std::uint64_t value) {
  Term t = with_type(ValueType::U64, field);
  t.set_u64_value(value);
  return t;
}
Term Term::from_field_i64(Field field, std::int64_t value) {
  Term t = with_type(ValueType::I64, field);
  t.set_u64_value(i64_to_u64(value));
  return t;
}
Term Term::from_field_f64(Field field, double value) {
  Term t = with_type(ValueType::F64, field);
  t.set_u64_value(f64_to_u64(value));
  return t;
}
Term Term::from_field_bool(Field field, bool value) {
  Term t = with_type(ValueType::Bool, field);
  // Stored as a full 8-byte number like the other numeric types, so as_bool can share fixed_u64.
  t.set_u64_value(value ? 1 : 0);
  return t;
}
Term Term::from_field_date(Field field, DateTime value) {
  Term t = with_type(ValueType::Date, field);
  // Goes through the signed form so that times before 1970 sort ahead of later ones.
  t.set_u64_value(i64_to_u64(value.timestamp_nanos));
  return t;
}
Term Term::from_field_ip_addr(Field field, const Ipv6Addr& addr) {
  Term t = with_type(ValueType::IpAddr, field);
  t.set_value(addr);
  return t;
}
Term Term::from_field_bytes(Field field, std::span<const std::uint8_t> bytes) {
  Term t = with_type(ValueType::Bytes, field);
  t.set_value(bytes);
  return t;
}
Term Term::from_facet(Field field, const Facet& facet) {
  Term t = with_type(ValueType::Facet, field);
  const auto& e = facet.encoded_str();
  t.set_value({reinterpret_cast<const std::uint8_t*>(e.data()), e.size()});
  return t;
}
// The result is already non-empty, so set_value would refuse it; values are added with
// append_bytes or append_u64_be. An empty path still yields the type code and the end-of-path
// byte.
Term Term::json_prefix(Field field, std::string_view path_text, bool expand_dots) {
  JsonPathWriter writer(expand_dots);
  for (const auto& segment : split_json_path(path_text)) writer.push(segment);
  Term t = with_type(ValueType::Json, field);
  const auto& path = writer.as_str();
  t.append_bytes({reinterpret_cast<const std::uint8_t*>(path.data()), path.size()});
  t.bytes_.push_back(static_cast<std::uint8_t>(kJsonEndOfPath));
  return t;
}

ValueType Term::typ() const { return checked_type(bytes_); }

std::vector<std::uint8_t> Term::raw_value_bytes() const {
  const auto v = serialized_value_bytes();
  if (typ() == ValueType::Json) {
    const auto s = as_view(v);
    const auto end = s.find('\0');
    if (end == std::string_view::npos) return {v.begin(), v.end()};
    // A bare prefix has no inner type code to skip, so asking for its raw value throws.
    if (end + 1 >= v.size()) {
      throw std::out_of_range("range start index " + std::to_string(end + 2) + " out of range for slice of length " +
                              std::to_string(v.size()));
    }
    // Skips the end-of-path byte and the inner type code. For path a with the text x, the bytes
    // are a, 0, s, x: the zero is at index 1 and the value starts at 3.
    return {v.begin() + static_cast<std::ptrdiff_t>(end + 2), v.end()};
  }
  return {v.begin(), v.end()};
}

std::string Term::to_string() const {
  return "Term(field=" + std::to_string(field_.field_id()) + ", " + value().to_string() + ")";
}

std::optional<Term> json_term_with_typed_value(const Term& prefix, std::string_view text, bool truncate_dates) {
  if (prefix.typ() != ValueType::Json) not_a_json_prefix();
  const auto v = prefix.serialized_value_bytes();
  const auto end = as_view(v).find('\0');
  if (end == std::string_view::npos) not_a_json_prefix();
  // The prefix must stop right at its end of path, or the typed value would land behind an earlier
  // one.
  if (end + 1 != v.size()) {
    throw std::logic_error("assertion `left == right` failed: the JSON prefix has bytes after its end of path");
  }
  // Works on a copy, so the caller can reuse the prefix for other texts. The helper below moves
  // this copy out, which is fine because each call to it returns at once.
  Term t = prefix;
  auto typed = [&](ValueType type, std::uint64_t bits) {
    t.append_bytes(std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(type)});
    t.append_u64_be(bits);
    return std::optional<Term>(std::move(t));
  };

  if (auto utc = plat::parse_rfc3339(text)) {
    const auto date = DateTime::from_utc(*utc);
    // Ends the search here, without trying the number and boolean readings.
    if (!date) return std::nullopt;  // outside the nanosecond range: no typed form
    return typed(ValueType::Date, i64_to_u64((truncate_dates ? date->truncate_to_seconds() : *date).timestamp_nanos));
  }
  // Integers are tried before floats because a double cannot hold every 64-bit integer exactly.
  // 9223372036854775808 does not fit an i64 and becomes a u64; 18446744073709551616 fits neither
  // and goes on to the float reading.
  if (is_decimal_integer(text)) {
    const std::string_view digits = text[0] == '+' ? text.substr(1) : text;
    std::int64_t i = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return typed(ValueType::I64, i64_to_u64(i));
    std::uint64_t u = 0;
    r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return typed(ValueType::U64, u);
  }
  if (auto f = parse_float(text)) {
    const double x = *f;
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    // Whole floats are stored as integers so that 3.0 and 3 give the same term, while 3.5 stays a
    // float. Infinity and NaN fail the finite test and stay floats too.
    if (std::isfinite(x) && x == std::trunc(x)) {
      // The upper bound is strict because 2^63 is a valid double but not a valid i64, and casting
      // it would be undefined. The same holds for 2^64 and u64 on the next line.
      if (x >= -kTwo63 && x < kTwo63) return typed(ValueType::I64, i64_to_u64(static_cast<std::int64_t>(x)));
      if (x >= 0 && x < kTwo64) return typed(ValueType::U64, static_cast<std::uint64_t>(x));
    }
    return typed(ValueType::F64, f64_to_u64(x));
  }
  // Matches these exact lowercase spellings; other text has no typed form.
  if (text == "true" || text == "false") return typed(ValueType::Bool, text == "true" ? 1 : 0);
  return std::nullopt;
}

}  // namespace quarrix
