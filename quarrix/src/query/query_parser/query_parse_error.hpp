#pragma once
// QueryParseError: why a query text could not be turned into a query. Each kind carries what its
// message shows; the messages are part of the query language's interface.

#include <cstddef>
#include <cstdint>
#include <string>

#include "quarrix/src/error/diagnostic_form.hpp"
#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix {

enum class QueryParseErrorKind : std::uint8_t {
  Syntax = 0,
  Unsupported = 1,
  UnknownField = 2,
  BadInteger = 3,
  BadBase64 = 4,
  BadFloat = 5,
  BadBool = 6,
  OnlyExcluding = 7,
  NoDefaultField = 8,
  FieldNotIndexed = 9,
  NoPositions = 10,
  PhraseTooShort = 11,
  UnknownTokenizer = 12,
  PhraseInRange = 13,
  BadDate = 14,
  BadFacet = 15,
  BadIp = 16,
};

// Why a decimal integer did not parse.
enum class IntErrorKind : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow, Zero };
// Why a float did not parse.
enum class FloatErrorKind : std::uint8_t { Empty, Invalid };
// What an address parser was reading when it failed.
enum class IpErrorKind : std::uint8_t { Ip, Ipv4, Ipv6, Socket, SocketV4, SocketV6 };

// Why a standard Base64 text did not decode.
struct Base64Error {
  enum class Kind : std::uint8_t { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind = Kind::InvalidPadding;
  std::size_t offset = 0;  // InvalidByte, InvalidLastSymbol
  std::uint8_t byte = 0;   // InvalidByte, InvalidLastSymbol
  std::size_t length = 0;  // InvalidLength

  // "InvalidByte(3, 33)", "InvalidLength(5)", "InvalidLastSymbol(2, 66)" or "InvalidPadding".
  std::string diagnostic() const;
  bool operator==(const Base64Error&) const = default;
};

// "ParseIntError { kind: InvalidDigit }".
std::string int_error_diagnostic(IntErrorKind kind);
// "ParseFloatError { kind: Invalid }".
std::string float_error_diagnostic(FloatErrorKind kind);
// "invalid IP address syntax", "invalid IPv4 address syntax", ...
const char* ip_error_message(IpErrorKind kind);

class QueryParseError final : public ErrorValue {
 public:
  static QueryParseError syntax(std::string message);
  static QueryParseError unsupported(std::string message);
  static QueryParseError unknown_field(std::string field_name);
  static QueryParseError bad_integer(IntErrorKind kind);
  static QueryParseError bad_base64(Base64Error error);
  static QueryParseError bad_float(FloatErrorKind kind);
  static QueryParseError bad_bool();
  static QueryParseError only_excluding();
  static QueryParseError no_default_field();
  static QueryParseError field_not_indexed(std::string field_name);
  static QueryParseError no_positions(std::string field_name);
  static QueryParseError phrase_too_short(std::string phrase, std::string tokenizer_name);
  static QueryParseError unknown_tokenizer(std::string tokenizer_name, std::string field_name);
  static QueryParseError phrase_in_range();
  static QueryParseError bad_date();
  // The facet text that does not parse.
  static QueryParseError bad_facet(std::string facet_text);
  static QueryParseError bad_ip(IpErrorKind kind);

  QueryParseErrorKind kind() const { return kind_; }
  // The first carried text (message, field name, phrase, tokenizer name of UnknownTokenizer, facet
  // text); empty for kinds without one.
  const std::string& first_text() const { return first_; }
  // The second carried text (tokenizer name of PhraseTooShort, field name of UnknownTokenizer).
  const std::string& second_text() const { return second_; }
  IntErrorKind int_error() const { return int_error_; }
  FloatErrorKind float_error() const { return float_error_; }
  IpErrorKind ip_error() const { return ip_error_; }
  const Base64Error& base64_error() const { return base64_error_; }

  std::string text() const override;
  std::string diagnostic(bool multiline = false) const override;

  // The engine error under which a failed parse is reported: InvalidArgument,
  // "query parse error: " + text().
  QuarrixError to_quarrix_error() const;

  bool operator==(const QueryParseError&) const = default;

 private:
  explicit QueryParseError(QueryParseErrorKind kind) : kind_(kind) {}

  QueryParseErrorKind kind_;
  std::string first_;
  std::string second_;
  IntErrorKind int_error_ = IntErrorKind::Empty;
  FloatErrorKind float_error_ = FloatErrorKind::Empty;
  IpErrorKind ip_error_ = IpErrorKind::Ip;
  Base64Error base64_error_;
};

const char* query_parse_error_kind_name(QueryParseErrorKind kind);

}  // namespace quarrix
