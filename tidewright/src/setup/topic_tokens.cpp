/*
 * Fetches the server's topic list, keeps the entries whose table name starts with "claude_", and
 * asks the server for one token per kept topic that has a usable id. create_topic_tokens drives
 * the step: it decodes the list, filters it through claude_topics, then sends the token requests
 * one after another in array order, collecting them in a TokenOutcome. A token request that fails
 * or is refused is printed and passed over, whereas an answer that cannot be decoded ends the
 * whole step.
 */
#include "tidewright/src/setup/topic_tokens.hpp"

#include <charconv>

#include <fmt/format.h>

#include "platform/term/colour.hpp"
#include "platform/text/shown_text.hpp"
#include "tidewright/src/auth/auth_requests.hpp"
#include "platform/json/json_record.hpp"
#include "tidewright/src/auth/json_answer.hpp"

namespace tw {

namespace term = plat::term;

namespace {

// Accepts null so that the result of find() can be passed straight in. The whole literal must
// parse: 42 gives 42, while 0, -3 and 9223372036854775808 (one past the int64 maximum) give
// nothing.
std::optional<std::int64_t> positive_integer(const plat::json::Value* v) {
  if (v == nullptr || v->type != plat::json::Value::Type::Number || !v->is_integer_literal()) return std::nullopt;
  std::int64_t n = 0;
  const auto* end = v->text.data() + v->text.size();
  const auto [ptr, ec] = std::from_chars(v->text.data(), end, n);
  if (ec != std::errc() || ptr != end || n <= 0) return std::nullopt;
  return n;
}

// The first `n` characters of UTF-8 text (all of it when shorter).
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    // Steps over one lead byte, then over its continuation bytes (10xxxxxx), so the cut never
    // splits a character of valid UTF-8: "é1" with n = 1 keeps two bytes.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return text.substr(0, i);
}

}  // namespace

std::vector<ClaudeTopic> claude_topics(const plat::json::Value& topics) {
  std::vector<ClaudeTopic> out;
  for (const auto& t : topics.items) {
    if (!t.is_object()) continue;
    auto name = string_member(t, "table_name");
    // Searching from position 0 makes rfind a pure prefix test. The bare prefix, exactly 7 bytes
    // long, passes.
    if (!name || name->size() < 7 || name->rfind("claude_", 0) != 0) continue;
    out.push_back({*name, positive_integer(t.find("topic_id")), string_member(t, "database")});
  }
  return out;
}

plat::Result<TokenOutcome> create_topic_tokens(HttpClient& client, const std::string& base_url,
                                               const std::string& cookie, SetupConsole& console) {
  TokenOutcome outcome;
  console.print("  Discovering topics...");
  auto resp = list_topics(client, base_url, cookie);
  if (!resp) return plat::fail(resp.error());
  if (!resp->success()) {
    console.print(fmt::format(" {} ({})\n", term::red("failed"), resp->status_text()));
    // A refused listing is not an error to the caller: it gets an outcome with no catalog and no
    // tokens.
    return outcome;
  }
  auto json = parse_answer(resp->body);
  if (!json) return plat::fail(json.error());
  if (!json->is_array()) return plat::fail(plat::json::invalid_type(*json, "a sequence").context("error decoding response body"));
  const auto topics = claude_topics(*json);
  // Only the first Claude topic is asked for its database; if it has none, the catalog stays unset
  // even when later topics name one.
  if (!topics.empty() && topics.front().database) {
    outcome.catalog_name = topics.front().database;
    console.print(fmt::format(" {} topics ({} claude), catalog: {}\n", json->items.size(), topics.size(),
                              plat::shown_text(first_chars(*outcome.catalog_name, 8))));
  } else {
    console.print(fmt::format(" {} topics ({} claude).\n", json->items.size(), topics.size()));
  }
  for (const auto& topic : topics) {
    if (!topic.topic_id) continue;
    const std::string shown_name = plat::shown_text(topic.table_name, plat::kQuotedTextLimit);
    console.print(fmt::format("  Creating token for {}...", term::cyan(shown_name)));
    auto answer = create_web_token(client, base_url, cookie, *topic.topic_id, topic.table_name);
    if (!answer) {
      console.print(fmt::format(" {} {}\n", term::cross(), plat::shown_text(answer.error().chain())));
      continue;
    }
    if (!answer->success()) {
      console.print(fmt::format(" {} {}\n", term::cross(), answer->quoted_body()));
      continue;
    }
    auto body = parse_answer(answer->body);
    if (!body) return plat::fail(body.error());
    auto token = string_member(*body, "token");
    if (!token) token = string_member(*body, "token_hex");
    if (!token) continue;
    // When two topics share a table name the later token replaces the earlier one here, while
    // auth_token keeps the first non-empty token.
    outcome.topic_tokens[topic.table_name] = *token;
    if (outcome.auth_token.empty()) outcome.auth_token = *token;
    console.print(fmt::format(" {}\n", term::tick()));
  }
  return outcome;
}

}  // namespace tw
