/*
 * Reads one rollout line into a CodexLine in a single forward pass, with nested callbacks for the
 * objects inside the payload. Each callback stores the members it knows and returns success for
 * the others, which skips them; a reading error is handed up through the enclosing passes. Most
 * results are views into the parse buffers, while the joined content text is a string of its own.
 * Each nested reader resets its target first, so a repeated member replaces the earlier one
 * instead of mixing with it.
 */
#include "tidewright/src/parser/codex_line.hpp"

#include "tidewright/src/parser/ondemand_json.hpp"
#include "tidewright/src/parser/text_limits.hpp"

namespace tw {

namespace oj = ondemand_json;
namespace od = simdjson::ondemand;
using oj::error_code;

void CodexPayload::clear() { *this = CodexPayload{}; }

void CodexLine::clear() {
  timestamp.reset();
  type.reset();
  has_payload = false;
  payload.clear();
}

namespace {

constexpr std::size_t kBoundarySlack = 4;  // a UTF-8 character has at most 4 bytes

using oj::for_each_member;

// The totals start from zero, so a counter that is absent stays 0. One whose value gives no
// integer is set to 0 too, even if an earlier duplicate of the key had set it.
error_code codex_token_usage(od::value& value, CodexTokenTotals& totals) {
  totals = CodexTokenTotals{};
  return for_each_member(value, [&](std::string_view key, od::value& v) -> error_code {
    std::optional<std::int64_t> n;
    std::int64_t* target = nullptr;
    if (key == "input_tokens") {
      target = &totals.input;
    } else if (key == "cached_input_tokens") {
      target = &totals.cached;
    } else if (key == "output_tokens") {
      target = &totals.output;
    } else if (key == "reasoning_output_tokens") {
      target = &totals.reasoning;
    } else {
      return simdjson::SUCCESS;
    }
    if (auto e = oj::read_integer(v, n)) return e;
    *target = n.value_or(0);
    return simdjson::SUCCESS;
  });
}

error_code read_info(od::value& value, CodexPayload& p) {
  p.total_token_usage.reset();
  return for_each_member(value, [&](std::string_view key, od::value& v) -> error_code {
    if (key != "total_token_usage") return simdjson::SUCCESS;
    CodexTokenTotals totals;
    if (auto e = codex_token_usage(v, totals)) return e;
    p.total_token_usage = totals;
    return simdjson::SUCCESS;
  });
}

error_code read_git(od::value& value, CodexPayload& p) {
  p.git_branch.reset();
  return for_each_member(value, [&](std::string_view key, od::value& v) -> error_code {
    if (key != "branch") return simdjson::SUCCESS;
    return oj::read_text(v, p.git_branch);
  });
}

// Taking the smallest key in byte order makes the result independent of the order in the object:
// "b.cpp" followed by "a.cpp" gives "a.cpp". An empty object leaves it unset.
error_code read_changes(od::value& value, CodexPayload& p) {
  p.smallest_change.reset();
  return for_each_member(value, [&](std::string_view key, od::value&) -> error_code {
    if (!p.smallest_change || key < *p.smallest_change) p.smallest_change = key;
    return simdjson::SUCCESS;
  });
}

error_code codex_content_text(od::value& value, CodexPayload& p) {
  p.content_text.reset();
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != od::json_type::array) return simdjson::SUCCESS;
  od::array items;
  if (auto e = value.get_array().get(items)) return e;
  // The append below may stop inside a character. With 4 spare bytes such a broken character
  // starts beyond the message limit, where the parser's later cut removes it.
  constexpr std::size_t cap = kMessageTextLimit + kBoundarySlack;
  for (auto item_result : items) {
    od::value item;
    if (auto e = std::move(item_result).get(item)) return e;
    TextView kind, text;
    auto e = for_each_member(item, [&](std::string_view key, od::value& v) -> error_code {
      if (key == "type") return oj::read_text(v, kind);
      if (key == "text") return oj::read_text(v, text);
      return simdjson::SUCCESS;
    });
    if (e) return e;
    if ((kind != "input_text" && kind != "output_text") || !text) continue;
    // The first matching item creates the string even when its text is empty, so "no text item"
    // and "empty text" stay distinct. Items "a" and "b" give "a", a newline, then "b".
    if (!p.content_text) {
      p.content_text.emplace();
    } else if (p.content_text->size() < cap) {
      *p.content_text += '\n';
    }
    // Only as much as the cut at the message limit keeps.
    if (p.content_text->size() < cap) p.content_text->append(text->substr(0, cap - p.content_text->size()));
  }
  return simdjson::SUCCESS;
}

error_code read_payload(od::value& value, CodexPayload& p) {
  return for_each_member(value, [&](std::string_view key, od::value& v) -> error_code {
    // Sorting by key length first leaves only a few comparisons per member. A new member has to go
    // under the case of its own length, as "call_id" does under 7; elsewhere it would never match.
    switch (key.size()) {
      case 2:
        if (key == "id") return oj::read_text(v, p.id);
        break;
      case 3:
        if (key == "cwd") return oj::read_text(v, p.cwd);
        if (key == "git") return read_git(v, p);
        break;
      case 4:
        if (key == "type") return oj::read_text(v, p.type);
        if (key == "role") return oj::read_text(v, p.role);
        if (key == "name") return oj::read_text(v, p.name);
        if (key == "info") return read_info(v, p);
        break;
      case 5:
        if (key == "model") return oj::read_text(v, p.model);
        if (key == "input") return oj::read_text(v, p.input);
        break;
      case 6:
        if (key == "effort") return oj::read_text(v, p.effort);
        if (key == "output") return oj::read_text(v, p.output);
        break;
      case 7:
        if (key == "turn_id") return oj::read_text(v, p.turn_id);
        if (key == "call_id") return oj::read_text(v, p.call_id);
        if (key == "success") return oj::read_flag(v, p.success);
        if (key == "changes") return read_changes(v, p);
        if (key == "content") return codex_content_text(v, p);
        break;
      case 9:
        if (key == "arguments") return oj::read_text(v, p.arguments);
        break;
      case 11:
        if (key == "cli_version") return oj::read_text(v, p.cli_version);
        break;
      default:
        break;
    }
    return simdjson::SUCCESS;
  });
}

}  // namespace

bool read_codex_line(std::string_view text, CodexLine& line) {
  // The caller may pass the same object for line after line, so members of the previous line must
  // not survive into this one.
  line.clear();
  return oj::for_each_line_member(text, [&](std::string_view key, od::value& v) -> error_code {
    if (key == "timestamp") return oj::read_text(v, line.timestamp);
    if (key == "type") return oj::read_text(v, line.type);
    if (key == "payload") {
      // A repeated payload replaces the earlier one.
      line.payload.clear();
      od::json_type type;
      // Asking for the type does not consume the value, so it can still be read below. For a
      // payload that is not an object has_payload is false, and the parser then ignores the line.
      if (auto e = v.type().get(type)) return e;
      line.has_payload = type == od::json_type::object;
      return read_payload(v, line.payload);
    }
    return simdjson::SUCCESS;
  });
}

}  // namespace tw
