/*
 * Turns JSON filter values into index terms, and filter text into regex literals or words. A value
 * for a plain field goes through typed_filter_term, which checks it against the kind of the field;
 * one for a path inside a JSON field goes through json_path_filter_term, which picks the type code
 * from the value itself and puts its bytes after the path from json_path_prefix. Both read
 * integers from the literal text with parse_integer, so no digit is lost through a double. The
 * functions share no state, and a value that does not fit comes back as an error result.
 */
#include "quarrix-extension/quarrix-client/src/filter/filter_terms.hpp"

#include <charconv>
#include <cstdlib>

#include "platform/text/unicode_space.hpp"
#include "quarrix-extension/quarrix-client/src/filter/filter_descriptor.hpp"
#include "quarrix/src/indexer/json_term_values.hpp"
#include "quarrix/src/tokenizer/lower_caser.hpp"

namespace quarrix::client {

namespace {

using plat::json::Value;

// Succeeds only if the whole literal is consumed and fits T: -1 fails for an unsigned T, and
// 9223372036854775808 fails for std::int64_t but fits std::uint64_t.
template <typename T>
bool parse_integer(const Value& v, T& out) {
  if (v.type != Value::Type::Number || !v.is_integer_literal()) return false;
  const char* end = v.text.data() + v.text.size();
  const auto [at, ec] = std::from_chars(v.text.data(), end, out);
  return ec == std::errc() && at == end;
}

QuarrixError expected(std::string_view what, const Value& v) {
  return QuarrixError::invalid_argument("expected " + std::string(what) + ", got " + compact_json(v));
}

// Length of the UTF-8 sequence led by `b` (1 for a stray byte, which valid text does not hold).
std::size_t sequence_length(unsigned char b) {
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

// The caller must make sure that `len` bytes are present from `at`. The lead byte gives its low
// bits and each following byte six more: C2 A0 becomes (0x02 << 6) | 0x20 = U+00A0, the no-break
// space.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + k])); };
  switch (len) {
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default: return b(0);
  }
}

}  // namespace

Result<Term> typed_filter_term(Field field, FieldKind kind, const Value& value) {
  switch (kind) {
    case FieldKind::Text:
      if (!value.is_string()) return fail(expected("string", value));
      return Term::from_field_text(field, value.text);
    case FieldKind::U64: {
      std::uint64_t n = 0;
      if (!parse_integer(value, n)) return fail(expected("u64", value));
      return Term::from_field_u64(field, n);
    }
    case FieldKind::I64: {
      std::int64_t n = 0;
      if (!parse_integer(value, n)) return fail(expected("i64", value));
      return Term::from_field_i64(field, n);
    }
    // Integer literals are accepted here too, so 3 becomes 3.0; above 2^53 an integer may be
    // rounded to the nearest double.
    case FieldKind::F64:
      if (value.type != Value::Type::Number) return fail(expected("f64", value));
      return Term::from_field_f64(field, std::strtod(value.text.c_str(), nullptr));
    case FieldKind::Bool:
      if (value.type != Value::Type::Bool) return fail(expected("bool", value));
      return Term::from_field_bool(field, value.boolean);
    case FieldKind::Date: {
      std::int64_t n = 0;
      if (!parse_integer(value, n)) return fail(expected("i64 timestamp", value));
      return Term::from_field_date(field, DateTime{n});
    }
    case FieldKind::Facet:
    case FieldKind::Bytes:
    case FieldKind::JsonObject:
    case FieldKind::IpAddr: break;
  }
  return fail(QuarrixError::invalid_argument("unsupported field type for filtering"));
}

std::string escape_regex_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  // Going byte by byte is enough for UTF-8, because the bytes of a multi-byte character are all
  // 0x80 or higher and cannot equal one of these ASCII signs.
  for (const char c : text) {
    switch (c) {
      case '\\': case '.': case '*': case '+': case '?': case '(': case ')':
      case '[': case ']': case '{': case '}': case '|': case '^': case '$': out += '\\'; break;
      default: break;
    }
    out += c;
  }
  return out;
}

std::vector<std::string> split_white_space_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0, at = 0;
  while (at < text.size()) {
    std::size_t len = sequence_length(static_cast<unsigned char>(text[at]));
    // A sequence cut off by the end of the text is taken as one byte, so that decode_at does not
    // read past the end.
    if (at + len > text.size()) len = 1;
    if (plat::is_unicode_white_space(decode_at(text, at, len))) {
      // Nothing lies between two adjacent spaces, so no word is added: in "a  b" the first space
      // ends "a" and sets start to 2, the second only moves start to 3, and "b" is added after the
      // loop.
      if (at > start) words.emplace_back(text.substr(start, at - start));
      start = at + len;
    }
    at += len;
  }
  if (at > start) words.emplace_back(text.substr(start, at - start));
  return words;
}

Term json_path_prefix(Field field, const std::vector<std::string>& keys, bool expand_dots) {
  std::string path;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) path += '\x01';
    path += keys[i];
  }
  // Keys "a.b" and "c" give a, b and c separated by 0x01 when dots expand, and otherwise "a.b",
  // 0x01, "c".
  if (expand_dots) {
    for (char& c : path) {
      if (c == '.') c = '\x01';
    }
  }
  path += '\0';
  Term term = Term::with_type(ValueType::Json, field);
  term.append_bytes(std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
  return term;
}

Result<Term> json_path_filter_term(Field field, const std::vector<std::string>& keys, const Value& value,
                                   bool expand_dots) {
  std::vector<std::uint8_t> bytes;
  switch (value.type) {
    case Value::Type::Bool: append_json_bool(bytes, value.boolean); break;
    case Value::Type::Number: {
      std::int64_t i = 0;
      std::uint64_t u = 0;
      // The signed type is tried first, so an integer that fits both gets the code "i". An integer
      // outside both ranges, such as 2^64, falls through to the double branch.
      if (parse_integer(value, i)) {
        append_json_i64(bytes, i);
      } else if (parse_integer(value, u)) {
        append_json_u64(bytes, u);
      } else {
        const double d = std::strtod(value.text.c_str(), nullptr);
        bytes.push_back('f');
        const std::uint64_t bits = f64_to_u64(d);
        // The highest byte goes first, so comparing the bytes gives the same order as comparing
        // `bits` as numbers.
        for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
      }
      break;
    }
    case Value::Type::String: {
      Token token;
      token.text = value.text;
      // The string is lower-cased as one token and not split, so "New York" becomes the single
      // term text "new york".
      LowerCaser().apply(token);
      bytes.push_back('s');
      bytes.insert(bytes.end(), token.text.begin(), token.text.end());
      break;
    }
    default:
      return fail(QuarrixError::invalid_argument("unsupported value type for JSON path filter: " + compact_json(value)));
  }
  Term term = json_path_prefix(field, keys, expand_dots);
  term.append_bytes(bytes);
  return term;
}

}  // namespace quarrix::client
