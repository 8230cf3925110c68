/*
 * Pins down the text of each query error and the strict readers that turn query text into
 * integers, floats, booleans, bytes and addresses. The readers report a specific error kind and,
 * for base64, a position, and the first test shows how those kinds and positions appear in the
 * final message. The exact strings matter because callers see them, so a change of wording fails
 * here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarrix/src/query/query_parser/query_parse_error.hpp"
#include "quarrix/src/query/query_parser/value_text.hpp"

namespace quarrix {
namespace {

TEST(QueryParseError, TextForms) {
  using B = Base64Error::Kind;
  // The Base64Error fields are kind, offset, byte and length, and each message prints only those
  // that its kind uses: the byte 33 with its offset 1, or the length 5 alone.
  const std::vector<std::pair<QueryParseError, std::string>> cases = {
      {QueryParseError::syntax("a AND"), "Syntax Error: a AND"},
      {QueryParseError::unsupported("Regex queries are not allowed."), "Unsupported query: Regex queries are not allowed."},
      {QueryParseError::unknown_field("title.sub"), "Field does not exist: 'title.sub'"},
      {QueryParseError::bad_integer(IntErrorKind::InvalidDigit), "Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
      {QueryParseError::bad_integer(IntErrorKind::Empty), "Expected a valid integer: 'ParseIntError { kind: Empty }'"},
      {QueryParseError::bad_base64(Base64Error{B::InvalidByte, 1, 33, 0}), "Expected base64: 'InvalidByte(1, 33)'"},
      {QueryParseError::bad_base64(Base64Error{B::InvalidLength, 0, 0, 5}), "Expected base64: 'InvalidLength(5)'"},
      {QueryParseError::bad_base64(Base64Error{B::InvalidLastSymbol, 6, 57, 0}), "Expected base64: 'InvalidLastSymbol(6, 57)'"},
      {QueryParseError::bad_base64(Base64Error{B::InvalidPadding, 0, 0, 0}), "Expected base64: 'InvalidPadding'"},
      {QueryParseError::bad_float(FloatErrorKind::Invalid), "Expected a valid float: 'ParseFloatError { kind: Invalid }'"},
      {QueryParseError::bad_bool(), "Expected a bool value: 'ParseBoolError'"},
      {QueryParseError::only_excluding(), "Invalid query: Only excluding terms given"},
      {QueryParseError::no_default_field(), "No default field declared and no field specified in query"},
      {QueryParseError::field_not_indexed("count"), "The field 'count' is not declared as indexed"},
      {QueryParseError::no_positions("body"), "The field 'body' does not have positions indexed"},
      {QueryParseError::phrase_too_short("wolf", "default"),
       "The phrase '\"wolf\"' does not produce at least two terms using the tokenizer '\"default\"'"},
      {QueryParseError::unknown_tokenizer("nope", "title"), "The tokenizer '\"nope\"' for the field '\"title\"' is unknown"},
      {QueryParseError::phrase_in_range(), "A range query cannot have a phrase as one of the bounds"},
      {QueryParseError::bad_date(), "The date field has an invalid format"},
      {QueryParseError::bad_facet("a/b"), "The facet field is malformed: Failed to parse the facet string: 'a/b'"},
      {QueryParseError::bad_ip(IpErrorKind::Ip), "The ip field is malformed: invalid IP address syntax"},
      {QueryParseError::bad_ip(IpErrorKind::Ipv6), "The ip field is malformed: invalid IPv6 address syntax"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
  // Quoted parts are escaped, so a quote inside the phrase appears with a backslash and cannot be
  // taken for the end of the phrase.
  EXPECT_EQ(QueryParseError::phrase_too_short("a\"b", "x").text(),
            "The phrase '\"a\\\"b\"' does not produce at least two terms using the tokenizer '\"x\"'");
  // Turning the error into the general engine error adds a prefix and files it as an invalid
  // argument.
  EXPECT_EQ(QueryParseError::bad_bool().to_quarrix_error().message(), "query parse error: Expected a bool value: 'ParseBoolError'");
  EXPECT_EQ(QueryParseError::bad_bool().to_quarrix_error().kind(), QuarrixErrorKind::InvalidArgument);
}

TEST(ValueText, IntegersFloatsAndBooleans) {
  EXPECT_EQ(parse_u64_text("+5"), 5u);
  EXPECT_EQ(parse_u64_text("18446744073709551615"), 18446744073709551615ull);
  // One above the largest 64-bit value is an overflow, not a wrap to 0.
  EXPECT_EQ(parse_u64_text("18446744073709551616").error(), IntErrorKind::PosOverflow);
  EXPECT_EQ(parse_u64_text("").error(), IntErrorKind::Empty);
  // A minus sign is a bad digit for an unsigned value, not a negative overflow, and a sign without
  // digits is a bad digit rather than empty text.
  for (const char* bad : {"+", "-", "-5", "5a", " 5", "0x5"}) EXPECT_EQ(parse_u64_text(bad).error(), IntErrorKind::InvalidDigit) << bad;
  // The lowest value has no positive counterpart in 64 bits, so reading the digits first and
  // negating afterwards would overflow.
  EXPECT_EQ(parse_i64_text("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_i64_text("+9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_i64_text("-9223372036854775809").error(), IntErrorKind::NegOverflow);
  EXPECT_EQ(parse_i64_text("9223372036854775808").error(), IntErrorKind::PosOverflow);
  EXPECT_EQ(parse_i64_text("-").error(), IntErrorKind::InvalidDigit);

  // Digits may be missing on one side of the point but not on both. Numbers out of range are
  // accepted: too large gives infinity, too small gives 0.
  for (const auto& [text, value] : std::vector<std::pair<const char*, double>>{
           {"1.5", 1.5}, {"-2", -2.0}, {"+.5", 0.5}, {"5.", 5.0}, {"1e3", 1000.0}, {"1E-2", 0.01}, {"1e999", INFINITY},
           {"-inf", -INFINITY}, {"Infinity", INFINITY}, {"1e-999", 0.0}}) {
    EXPECT_EQ(parse_f64_text(text), value) << text;
  }
  // NaN never equals itself, so it cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(*parse_f64_text("NaN")));
  EXPECT_EQ(parse_f64_text("").error(), FloatErrorKind::Empty);
  // The whole text must be one decimal number: hexadecimal floats, decimal commas and trailing
  // characters are refused.
  for (const char* bad : {".", "e5", "1e", "0x1p3", "1,5", "--1", "1.5.2", "inf5"}) {
    EXPECT_EQ(parse_f64_text(bad).error(), FloatErrorKind::Invalid) << bad;
  }
  bool b = false;
  EXPECT_TRUE(parse_bool_text("true", b) && b);
  EXPECT_TRUE(parse_bool_text("false", b) && !b);
  // Booleans are case-sensitive.
  EXPECT_FALSE(parse_bool_text("True", b));
}

TEST(ValueText, Base64) {
  auto text_of = [](const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); };
  EXPECT_EQ(text_of(*decode_base64_text("aGVsbG8=")), "hello");
  EXPECT_EQ(text_of(*decode_base64_text("aGVsbA==")), "hell");
  // Covers + and /, the last two symbols of the standard alphabet. The values 26, 62, 63 and 0
  // give the bits 01101011 11101111 11000000, which are the three bytes expected.
  EXPECT_EQ(text_of(*decode_base64_text("a+/A")), "\x6b\xef\xc0");
  EXPECT_TRUE(decode_base64_text("")->empty());
  using B = Base64Error::Kind;
  // A length of 4n+1 is refused because one symbol carries only 6 bits, less than a byte. Missing
  // padding is an error, and data after padding is reported at the first symbol that follows it.
  // Unused low bits of the last symbol must be zero: before one = the value of 8 is 60, which ends
  // in 00, but 9 is 61, so it is refused at offset 6. The - of the URL-safe alphabet is not
  // accepted.
  const std::vector<std::pair<const char*, Base64Error>> bad = {
      {"a!bc", {B::InvalidByte, 1, '!', 0}},     {"aGVs=G8=", {B::InvalidByte, 5, 'G', 0}},
      {"a", {B::InvalidLength, 0, 0, 1}},        {"aGVsb", {B::InvalidLength, 0, 0, 5}},
      {"aGVsbG8", {B::InvalidPadding, 0, 0, 0}}, {"aGVsbA=", {B::InvalidPadding, 0, 0, 0}},
      {"aGVsbG9=", {B::InvalidLastSymbol, 6, '9', 0}}, {"aGVsbB==", {B::InvalidLastSymbol, 5, 'B', 0}},
      {"aGVs-A==", {B::InvalidByte, 4, '-', 0}},
  };
  for (const auto& [text, error] : bad) EXPECT_EQ(decode_base64_text(text).error(), error) << text;
}

TEST(ValueText, IpAddresses) {
  auto v4 = parse_ip_text("10.0.0.1");
  ASSERT_TRUE(v4);
  // An IPv4 address is stored in its IPv6-mapped form: ten zero bytes, two of 0xFF, then the four
  // octets. Both families thus share one 16-byte form.
  EXPECT_EQ(*v4, (Ipv6Addr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}));
  auto v6 = parse_ip_text("::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)[15], 1);
  // The text must be an address and nothing else, so zone names and ports are refused.
  for (const char* bad : {"10.0.0.1x", "10.0.0", "", "fe80::1%eth0", "1.2.3.4:80"}) {
    EXPECT_EQ(parse_ip_text(bad).error(), IpErrorKind::Ip) << bad;
  }
  // The explicit length of 8 brings the NUL into the view. A reader that handed the text to a C
  // string function would stop at the NUL and accept it.
  EXPECT_EQ(parse_ip_text(std::string_view("1.2.3.4\0", 8)).error(), IpErrorKind::Ip);
}

}  // namespace
}  // namespace quarrix
