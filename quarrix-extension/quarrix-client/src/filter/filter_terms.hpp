#pragma once
// The terms and patterns that filter values become.

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_value.hpp"
#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/schema/field_entry.hpp"
#include "quarrix/src/schema/term.hpp"

namespace quarrix::client {

// The term of `value` in a field of `kind`, byte for byte as the field's values are typed: text "s" and
// the text unchanged; u64 "u", i64 "i", date "d" (nanoseconds, exact), f64 "f", bool "o", each with 8
// order-preserving bytes. A value that does not fit gives "expected <type>, got <compact JSON>"; facet,
// bytes, JSON and IP-address fields give "unsupported field type for filtering".
Result<Term> typed_filter_term(Field field, FieldKind kind, const plat::json::Value& value);

// `text` with a backslash before each of \ . * + ? ( ) [ ] { } | ^ $.
std::string escape_regex_literal(std::string_view text);

// The pieces of `text` between characters with the Unicode White_Space property, empty pieces dropped.
std::vector<std::string> split_white_space_words(std::string_view text);

// The prefix of a JSON term of `field` at a path of keys: "j", the keys separated by 0x01 (with
// `expand_dots` a '.' inside a key separates keys too, as the indexer writes them), then 0x00.
Term json_path_prefix(Field field, const std::vector<std::string>& keys, bool expand_dots);

// The JSON term of one filter value at a path: booleans "o", integers "i" (or "u" from 2^63 on),
// numbers with a fraction or an exponent "f", strings "s" lower-cased by the engine's lower caser.
// null, arrays and objects fail with "unsupported value type for JSON path filter: <compact JSON>".
Result<Term> json_path_filter_term(Field field, const std::vector<std::string>& keys, const plat::json::Value& value,
                                   bool expand_dots = false);

}  // namespace quarrix::client
