/*
 * Writes a pre-tokenised string as compact JSON and reads it back. Reading parses the whole text,
 * then maps the outer record and each token record to fixed places with record_members, so that
 * the code after it need not know whether an object or an array was given. The first mismatch in
 * type, count or range ends the read with nullopt, not a partial result.
 */
#include "quarrix/src/schema/pre_tokenized_json.hpp"

#include "platform/json/json_string.hpp"

#include <charconv>

#include "platform/json/json_value.hpp"
#include "quarrix/src/schema/value_json_text.hpp"

namespace quarrix {
namespace {

using plat::json::Value;

void append_number(std::string& out, std::uint64_t n) { out += std::to_string(n); }

// from_chars for an unsigned type takes no minus sign and reports overflow, so -1 and
// 18446744073709551616 both give nullopt.
std::optional<std::uint64_t> as_count(const Value& v) {
  if (v.type != Value::Type::Number || !v.is_integer_literal()) return std::nullopt;
  std::uint64_t n = 0;
  const char* last = v.text.data() + v.text.size();
  auto [p, ec] = std::from_chars(v.text.data(), last, n);
  if (ec != std::errc() || p != last) return std::nullopt;
  return n;
}

// The members of a record given as an object (by name, each at most once) or as an array (by place).
std::optional<std::vector<const Value*>> record_members(const Value& v, std::initializer_list<std::string_view> names) {
  // A null slot means the member has not been seen yet; both the duplicate test and the final
  // check for missing members rely on it.
  std::vector<const Value*> out(names.size(), nullptr);
  if (v.is_array()) {
    if (v.items.size() != names.size()) return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = &v.items[i];
    return out;
  }
  if (!v.is_object()) return std::nullopt;
  // A key matching no name fills no slot and is skipped, so objects may carry extra members, while
  // an array must have the exact length.
  for (std::size_t k = 0; k < v.keys.size(); ++k) {
    std::size_t i = 0;
    for (std::string_view name : names) {
      if (v.keys[k] == name) {
        if (out[i] != nullptr) return std::nullopt;  // duplicate member
        out[i] = &v.values[k];
      }
      ++i;
    }
  }
  for (const Value* m : out) {
    if (m == nullptr) return std::nullopt;
  }
  return out;
}

}  // namespace

std::string pre_tokenized_to_json(const PreTokenizedString& value) {
  std::string out = "{\"text\":";
  plat::json::append_quoted(out, value.text);
  out += ",\"tokens\":[";
  bool first = true;
  for (const Token& t : value.tokens) {
    if (!first) out += ',';
    first = false;
    out += "{\"offset_from\":";
    append_number(out, t.offset_from);
    out += ",\"offset_to\":";
    append_number(out, t.offset_to);
    out += ",\"position\":";
    append_number(out, t.position);
    out += ",\"text\":";
    plat::json::append_quoted(out, t.text);
    out += ",\"position_length\":";
    append_number(out, t.position_length);
    out += '}';
  }
  out += "]}";
  return out;
}

std::optional<PreTokenizedString> pre_tokenized_from_json(std::string_view text) {
  // The member pointers taken below refer into parsed, which must stay alive until the fields are
  // copied.
  auto parsed = plat::json::parse(text);
  if (!parsed) return std::nullopt;
  auto top = record_members(*parsed, {"text", "tokens"});
  if (!top || !(*top)[0]->is_string() || !(*top)[1]->is_array()) return std::nullopt;
  PreTokenizedString out;
  out.text = (*top)[0]->text;
  out.tokens.reserve((*top)[1]->items.size());
  for (const Value& tv : (*top)[1]->items) {
    // The order of names fixes the indexes used below: 3 is the token's text, 4 its
    // position_length.
    auto m = record_members(tv, {"offset_from", "offset_to", "position", "text", "position_length"});
    if (!m) return std::nullopt;
    auto from = as_count(*(*m)[0]);
    auto to = as_count(*(*m)[1]);
    auto pos = as_count(*(*m)[2]);
    auto len = as_count(*(*m)[4]);
    if (!from || !to || !pos || !len || !(*m)[3]->is_string()) return std::nullopt;
    Token token;
    token.offset_from = *from;
    token.offset_to = *to;
    token.position = *pos;
    token.text = (*m)[3]->text;
    token.position_length = *len;
    out.tokens.push_back(std::move(token));
  }
  return out;
}

}  // namespace quarrix
