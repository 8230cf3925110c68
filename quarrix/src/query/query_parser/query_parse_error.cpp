/*
 * Builds query parse errors and renders them in two forms: a sentence for the person who wrote the
 * query, and a structured diagnostic naming the kind with its carried values. Each factory sets
 * the kind and just the payload members that kind uses, and the two rendering switches read those
 * same members back. A kind, its factory and its cases in both switches therefore have to change
 * together. Small helpers spell the nested number, Base64 and address errors, and the sentence
 * form is what gets wrapped into the engine's error type.
 */
#include "quarrix/src/query/query_parser/query_parse_error.hpp"

#include <utility>

namespace quarrix {

// Prints only the members the kind fills in. The byte is promoted to int by std::to_string, so it
// shows as a decimal number and not as a character: '!' at offset 3 gives "InvalidByte(3, 33)".
std::string Base64Error::diagnostic() const {
  switch (kind) {
    case Kind::InvalidByte:
      return "InvalidByte(" + std::to_string(offset) + ", " + std::to_string(byte) + ")";
    case Kind::InvalidLength:
      return "InvalidLength(" + std::to_string(length) + ")";
    case Kind::InvalidLastSymbol:
      return "InvalidLastSymbol(" + std::to_string(offset) + ", " + std::to_string(byte) + ")";
    case Kind::InvalidPadding:
      return "InvalidPadding";
  }
  // Reached only by a value outside the enumerators; it falls back to the kind a default-built
  // Base64Error has.
  return "InvalidPadding";
}

// The name starts as "Empty", so a value outside the enumerators still yields a well-formed
// string.
std::string int_error_diagnostic(IntErrorKind kind) {
  const char* name = "Empty";
  switch (kind) {
    case IntErrorKind::Empty: name = "Empty"; break;
    case IntErrorKind::InvalidDigit: name = "InvalidDigit"; break;
    case IntErrorKind::PosOverflow: name = "PosOverflow"; break;
    case IntErrorKind::NegOverflow: name = "NegOverflow"; break;
    case IntErrorKind::Zero: name = "Zero"; break;
  }
  return std::string("ParseIntError { kind: ") + name + " }";
}

// Anything other than Empty prints as Invalid, so a third enumerator would need its own branch.
std::string float_error_diagnostic(FloatErrorKind kind) {
  return std::string("ParseFloatError { kind: ") + (kind == FloatErrorKind::Empty ? "Empty" : "Invalid") + " }";
}

// Returns string literals, which the caller must not free and may keep for as long as it likes.
const char* ip_error_message(IpErrorKind kind) {
  switch (kind) {
    case IpErrorKind::Ip: return "invalid IP address syntax";
    case IpErrorKind::Ipv4: return "invalid IPv4 address syntax";
    case IpErrorKind::Ipv6: return "invalid IPv6 address syntax";
    case IpErrorKind::Socket: return "invalid socket address syntax";
    case IpErrorKind::SocketV4: return "invalid IPv4 socket address syntax";
    case IpErrorKind::SocketV6: return "invalid IPv6 socket address syntax";
  }
  return "invalid IP address syntax";
}

// These names are the leading word of diagnostic(), so renaming one changes the printed form. The
// switch has no default label, which lets a compiler with switch warnings point out a kind that
// was added without a name.
const char* query_parse_error_kind_name(QueryParseErrorKind kind) {
  switch (kind) {
    case QueryParseErrorKind::Syntax: return "Syntax";
    case QueryParseErrorKind::Unsupported: return "Unsupported";
    case QueryParseErrorKind::UnknownField: return "UnknownField";
    case QueryParseErrorKind::BadInteger: return "BadInteger";
    case QueryParseErrorKind::BadBase64: return "BadBase64";
    case QueryParseErrorKind::BadFloat: return "BadFloat";
    case QueryParseErrorKind::BadBool: return "BadBool";
    case QueryParseErrorKind::OnlyExcluding: return "OnlyExcluding";
    case QueryParseErrorKind::NoDefaultField: return "NoDefaultField";
    case QueryParseErrorKind::FieldNotIndexed: return "FieldNotIndexed";
    case QueryParseErrorKind::NoPositions: return "NoPositions";
    case QueryParseErrorKind::PhraseTooShort: return "PhraseTooShort";
    case QueryParseErrorKind::UnknownTokenizer: return "UnknownTokenizer";
    case QueryParseErrorKind::PhraseInRange: return "PhraseInRange";
    case QueryParseErrorKind::BadDate: return "BadDate";
    case QueryParseErrorKind::BadFacet: return "BadFacet";
    case QueryParseErrorKind::BadIp: return "BadIp";
  }
  return "Syntax";
}

// Stamps out the factories of kinds whose whole payload is one text, kept in first_. The text is
// taken by value and moved, so a temporary is not copied. The other payload members keep their
// defaults; equality compares every member, so a stray value there would make two like errors
// differ.
#define QPE_WITH_TEXT(fn, KIND)                      \
  QueryParseError QueryParseError::fn(std::string text) { \
    QueryParseError e(QueryParseErrorKind::KIND);    \
    e.first_ = std::move(text);                      \
    return e;                                        \
  }
QPE_WITH_TEXT(syntax, Syntax)
QPE_WITH_TEXT(unsupported, Unsupported)
QPE_WITH_TEXT(unknown_field, UnknownField)
QPE_WITH_TEXT(field_not_indexed, FieldNotIndexed)
QPE_WITH_TEXT(no_positions, NoPositions)
QPE_WITH_TEXT(bad_facet, BadFacet)
#undef QPE_WITH_TEXT

QueryParseError QueryParseError::bad_integer(IntErrorKind kind) {
  // Only the member matching the kind is set. The accessors do not check the kind, so int_error()
  // on some other error just returns the default, Empty.
  QueryParseError e(QueryParseErrorKind::BadInteger);
  e.int_error_ = kind;
  return e;
}

QueryParseError QueryParseError::bad_base64(Base64Error error) {
  QueryParseError e(QueryParseErrorKind::BadBase64);
  e.base64_error_ = error;
  return e;
}

QueryParseError QueryParseError::bad_float(FloatErrorKind kind) {
  QueryParseError e(QueryParseErrorKind::BadFloat);
  e.float_error_ = kind;
  return e;
}

// Kinds without a payload: two errors of the same kind made here compare equal.
QueryParseError QueryParseError::bad_bool() { return QueryParseError(QueryParseErrorKind::BadBool); }
QueryParseError QueryParseError::only_excluding() { return QueryParseError(QueryParseErrorKind::OnlyExcluding); }
QueryParseError QueryParseError::no_default_field() { return QueryParseError(QueryParseErrorKind::NoDefaultField); }
QueryParseError QueryParseError::phrase_in_range() { return QueryParseError(QueryParseErrorKind::PhraseInRange); }
QueryParseError QueryParseError::bad_date() { return QueryParseError(QueryParseErrorKind::BadDate); }

// The order of the two texts is a contract with text() and diagnostic(): phrase first, tokenizer
// name second.
QueryParseError QueryParseError::phrase_too_short(std::string phrase, std::string tokenizer_name) {
  QueryParseError e(QueryParseErrorKind::PhraseTooShort);
  e.first_ = std::move(phrase);
  e.second_ = std::move(tokenizer_name);
  return e;
}

// The tokenizer name is the first text here, while in phrase_too_short it is the second. Code
// reading first_text() or second_text() has to look at the kind before it knows what it holds.
QueryParseError QueryParseError::unknown_tokenizer(std::string tokenizer_name, std::string field_name) {
  QueryParseError e(QueryParseErrorKind::UnknownTokenizer);
  e.first_ = std::move(tokenizer_name);
  e.second_ = std::move(field_name);
  return e;
}

QueryParseError QueryParseError::bad_ip(IpErrorKind kind) {
  QueryParseError e(QueryParseErrorKind::BadIp);
  e.ip_error_ = kind;
  return e;
}

// Field names and messages are inserted as they are, while phrases and tokenizer names pass
// through quoted_text as well as standing between single quotes. Changing a wording here also
// changes what to_quarrix_error() reports.
std::string QueryParseError::text() const {
  switch (kind_) {
    case QueryParseErrorKind::Syntax: return "Syntax Error: " + first_;
    case QueryParseErrorKind::Unsupported: return "Unsupported query: " + first_;
    case QueryParseErrorKind::UnknownField: return "Field does not exist: '" + first_ + "'";
    // The nested error appears in its diagnostic form, so a bad digit reads: Expected a valid
    // integer: 'ParseIntError { kind: InvalidDigit }'.
    case QueryParseErrorKind::BadInteger: return "Expected a valid integer: '" + int_error_diagnostic(int_error_) + "'";
    case QueryParseErrorKind::BadBase64: return "Expected base64: '" + base64_error_.diagnostic() + "'";
    case QueryParseErrorKind::BadFloat: return "Expected a valid float: '" + float_error_diagnostic(float_error_) + "'";
    case QueryParseErrorKind::BadBool: return "Expected a bool value: 'ParseBoolError'";
    case QueryParseErrorKind::OnlyExcluding: return "Invalid query: Only excluding terms given";
    case QueryParseErrorKind::NoDefaultField: return "No default field declared and no field specified in query";
    case QueryParseErrorKind::FieldNotIndexed: return "The field '" + first_ + "' is not declared as indexed";
    case QueryParseErrorKind::NoPositions: return "The field '" + first_ + "' does not have positions indexed";
    case QueryParseErrorKind::PhraseTooShort:
      return "The phrase '" + quoted_text(first_) + "' does not produce at least two terms using the tokenizer '" +
             quoted_text(second_) + "'";
    case QueryParseErrorKind::UnknownTokenizer:
      return "The tokenizer '" + quoted_text(first_) + "' for the field '" + quoted_text(second_) + "' is unknown";
    case QueryParseErrorKind::PhraseInRange: return "A range query cannot have a phrase as one of the bounds";
    case QueryParseErrorKind::BadDate: return "The date field has an invalid format";
    case QueryParseErrorKind::BadFacet: return "The facet field is malformed: Failed to parse the facet string: '" + first_ + "'";
    case QueryParseErrorKind::BadIp: return std::string("The ip field is malformed: ") + ip_error_message(ip_error_);
  }
  // Left for values outside the enumerators, which give an empty message.
  return {};
}

// Writes the kind name followed by its payload through tuple_diagnostic, which is also handed the
// multiline choice. Texts are quoted here even where text() shows them raw, as with field names.
std::string QueryParseError::diagnostic(bool multiline) const {
  const char* name = query_parse_error_kind_name(kind_);
  switch (kind_) {
    case QueryParseErrorKind::Syntax:
    case QueryParseErrorKind::Unsupported:
    case QueryParseErrorKind::UnknownField:
    case QueryParseErrorKind::FieldNotIndexed:
    case QueryParseErrorKind::NoPositions:
      return tuple_diagnostic(name, {quoted_text(first_)}, multiline);
    case QueryParseErrorKind::BadFacet:
      // The facet text sits one level deeper than other texts, inside a FacetParseError that is
      // itself the single payload of BadFacet.
      return tuple_diagnostic(name, {"FacetParseError(" + quoted_text(first_) + ")"}, multiline);
    case QueryParseErrorKind::PhraseTooShort:
    case QueryParseErrorKind::UnknownTokenizer:
      return tuple_diagnostic(name, {quoted_text(first_), quoted_text(second_)}, multiline);
    case QueryParseErrorKind::BadInteger: return tuple_diagnostic(name, {int_error_diagnostic(int_error_)}, multiline);
    case QueryParseErrorKind::BadFloat:
      return tuple_diagnostic(name, {float_error_diagnostic(float_error_)}, multiline);
    case QueryParseErrorKind::BadBase64: return tuple_diagnostic(name, {base64_error_.diagnostic()}, multiline);
    case QueryParseErrorKind::BadBool: return tuple_diagnostic(name, {"ParseBoolError"}, multiline);
    case QueryParseErrorKind::BadIp: {
      // Indexed by the numeric value of IpErrorKind, so the entries must follow its declaration
      // order: Ip is 0 and SocketV6 is 5. A new enumerator needs an entry here too, or the index
      // runs past the table.
      static constexpr const char* kKinds[] = {"Ip", "Ipv4", "Ipv6", "Socket", "SocketV4", "SocketV6"};
      return tuple_diagnostic(
          name, {std::string("AddrParseError(") + kKinds[static_cast<int>(ip_error_)] + ")"}, multiline);
    }
    // OnlyExcluding, NoDefaultField, PhraseInRange and BadDate carry nothing and print as the bare
    // name. A new kind with a payload also lands here until it gets a case, and its payload would
    // not show.
    default: return name;
  }
}

// Kind and payload survive only as words in the message, so a caller that must tell parse errors
// apart has to do it before this conversion.
QuarrixError QueryParseError::to_quarrix_error() const {
  return QuarrixError::invalid_argument("query parse error: " + text());
}

}  // namespace quarrix
