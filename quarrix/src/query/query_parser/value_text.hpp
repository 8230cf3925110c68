#pragma once
// The readers of typed values in query text: decimal integers and floats, booleans, standard Base64
// and IP addresses. Each reads the whole text and reports why it could not.

#include <cstdint>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quarrix/src/query/query_parser/query_parse_error.hpp"
#include "quarrix/src/schema/term.hpp"

namespace quarrix {

// An optional '+', then decimal digits.
tl::expected<std::uint64_t, IntErrorKind> parse_u64_text(std::string_view text);
// An optional '+' or '-', then decimal digits.
tl::expected<std::int64_t, IntErrorKind> parse_i64_text(std::string_view text);
// An optional sign, then digits with an optional fraction and exponent, or inf, infinity or nan (any
// case). Values beyond the range read as infinity or zero.
tl::expected<double, FloatErrorKind> parse_f64_text(std::string_view text);
// Exactly "true" or "false".
bool parse_bool_text(std::string_view text, bool& value);
// The standard alphabet (A-Z, a-z, 0-9, +, /) with canonical '=' padding.
tl::expected<std::vector<std::uint8_t>, Base64Error> decode_base64_text(std::string_view text);
// A dotted IPv4 address (mapped to ::ffff:a.b.c.d) or an IPv6 address.
tl::expected<Ipv6Addr, IpErrorKind> parse_ip_text(std::string_view text);

}  // namespace quarrix
