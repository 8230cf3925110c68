/*
 * Turns literal texts into typed values: 64-bit integers, doubles, booleans, bytes from base64 and
 * IP addresses in 16-byte form. The parsers do not call one another and trim no blanks. The two
 * integer parsers strip the sign and share one overflow-checked digit loop, while floats must pass
 * a grammar check before strtod_l sees them. Failures come back as an error kind, except for
 * booleans, which return false.
 */
#include "quarrix/src/query/query_parser/value_text.hpp"

#include <arpa/inet.h>
#include <locale.h>

#include <cstdlib>
#include <limits>
#include <string>

namespace quarrix {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits only, accumulated with an overflow check.
template <typename U>
tl::expected<U, IntErrorKind> accumulate_digits(std::string_view digits, bool negative) {
  // The negative flag only picks which overflow is reported. For 64 bits, 18446744073709551616
  // survives the multiplication and fails on adding the final 6. No digits at all would give 0, so
  // callers rule that out first.
  U value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return tl::unexpected(IntErrorKind::InvalidDigit);
    const U d = static_cast<U>(c - '0');
    if (__builtin_mul_overflow(value, U{10}, &value) || __builtin_add_overflow(value, d, &value)) {
      return tl::unexpected(negative ? IntErrorKind::NegOverflow : IntErrorKind::PosOverflow);
    }
  }
  return value;
}

// Folds only the first argument, and only ASCII letters, so b must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Digits with an optional fraction (at least one digit in all) and an optional exponent.
bool is_decimal_float(std::string_view s) {
  // Accepts "5." and ".5" but not "." or "1e". It also keeps out forms strtod would take, such as
  // hexadecimal or leading blanks.
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Gives -1 for anything outside the standard alphabet, '=' included, so the caller has to deal
// with padding itself.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

tl::expected<std::uint64_t, IntErrorKind> parse_u64_text(std::string_view text) {
  if (text.empty()) return tl::unexpected(IntErrorKind::Empty);
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" is an invalid digit, not an empty text. A minus sign is not stripped, so it fails
  // as a digit as well.
  if (digits.empty()) return tl::unexpected(IntErrorKind::InvalidDigit);
  return accumulate_digits<std::uint64_t>(digits, false);
}

tl::expected<std::int64_t, IntErrorKind> parse_i64_text(std::string_view text) {
  if (text.empty()) return tl::unexpected(IntErrorKind::Empty);
  const bool negative = text.front() == '-';
  std::string_view digits = text;
  if (text.front() == '+' || negative) digits.remove_prefix(1);
  if (digits.empty()) return tl::unexpected(IntErrorKind::InvalidDigit);
  // Read as unsigned because the magnitude of the smallest value, 9223372036854775808, does not
  // fit in an int64_t.
  auto magnitude = accumulate_digits<std::uint64_t>(digits, negative);
  if (!magnitude) return tl::unexpected(magnitude.error());
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*magnitude > kMaxPositive + 1) return tl::unexpected(IntErrorKind::NegOverflow);
    // Negated while still unsigned, where wrapping is defined; negating the smallest value as an
    // int64_t would overflow.
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMaxPositive) return tl::unexpected(IntErrorKind::PosOverflow);
  return static_cast<std::int64_t>(*magnitude);
}

tl::expected<double, FloatErrorKind> parse_f64_text(std::string_view text) {
  if (text.empty()) return tl::unexpected(FloatErrorKind::Empty);
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  double magnitude = 0;
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    magnitude = std::numeric_limits<double>::infinity();
  } else if (iequals(body, "nan")) {
    magnitude = std::numeric_limits<double>::quiet_NaN();
  } else if (is_decimal_float(body)) {
    // strtod under the C locale: correctly rounded, and infinity or zero beyond the range.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l needs a terminated string, which a string_view does not promise. No end pointer is
    // needed, as the grammar check has covered the whole body.
    const std::string copy(body);
    magnitude = strtod_l(copy.c_str(), nullptr, c_locale);
  } else {
    return tl::unexpected(FloatErrorKind::Invalid);
  }
  return negative ? -magnitude : magnitude;
}

// Matches these exact lower-case spellings only, and leaves value untouched when it returns false.
bool parse_bool_text(std::string_view text, bool& value) {
  if (text == "true") {
    value = true;
    return true;
  }
  if (text == "false") {
    value = false;
    return true;
  }
  return false;
}

tl::expected<std::vector<std::uint8_t>, Base64Error> decode_base64_text(std::string_view text) {
  using Kind = Base64Error::Kind;
  const std::size_t pad_start = text.find('=');
  const std::size_t symbols = pad_start == std::string_view::npos ? text.size() : pad_start;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // After the first '=' only more of them may follow, so "QQ=A" is refused at index 3.
    const bool ok = i < symbols ? base64_value(c) >= 0 : c == '=';
    if (!ok) return tl::unexpected(Base64Error{Kind::InvalidByte, i, c, 0});
  }
  const std::size_t pads = text.size() - symbols;
  // One symbol beyond a group of four carries 6 bits, too few for a byte.
  if (symbols % 4 == 1) return tl::unexpected(Base64Error{Kind::InvalidLength, 0, 0, symbols});
  // Padding is mandatory and exact: 6 symbols need two, 7 need one and 8 need none.
  const std::size_t expected_pads = (4 - symbols % 4) % 4;
  if (pads != expected_pads) return tl::unexpected(Base64Error{Kind::InvalidPadding, 0, 0, 0});

  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Emits the top 8 bits and keeps the rest. In "QUI=", Q and U (16, 20) make 1044, which
      // yields 65 and leaves 4; adding I (8) makes 264, which yields 66 and leaves 0.
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The bits left over in the last symbol must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && acc != 0) {
    return tl::unexpected(
        Base64Error{Kind::InvalidLastSymbol, symbols - 1, static_cast<std::uint8_t>(text[symbols - 1]), 0});
  }
  return out;
}

tl::expected<Ipv6Addr, IpErrorKind> parse_ip_text(std::string_view text) {
  // inet_pton needs a terminated string; an embedded NUL would end it early, so refuse one.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) {
    return tl::unexpected(IpErrorKind::Ip);
  }
  const std::string copy(text);
  Ipv6Addr addr{};
  std::uint8_t v4[4];
  if (inet_pton(AF_INET, copy.c_str(), v4) == 1) {
    addr[10] = 0xFF;
    addr[11] = 0xFF;
    for (int i = 0; i < 4; ++i) addr[12 + i] = v4[i];
    return addr;
  }
  if (inet_pton(AF_INET6, copy.c_str(), addr.data()) == 1) return addr;
  return tl::unexpected(IpErrorKind::Ip);
}

}  // namespace quarrix
