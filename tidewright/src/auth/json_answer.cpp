/*
 * Decodes answer bodies and reads single members, treating a value of the wrong type like an
 * absent one, and renders a body for messages.
 */
#include "tidewright/src/auth/json_answer.hpp"

#include <nlohmann/json.hpp>

#include "platform/text/shown_text.hpp"

namespace tw {

plat::Result<plat::json::Value> parse_answer(std::string_view body) {
  auto v = plat::json::parse(body);
  if (!v) return plat::fail(v.error().context("error decoding response body"));
  return v;
}

std::optional<std::string> string_member(const plat::json::Value& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto* m = value.find(key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->text;
}

bool success_is_true(const plat::json::Value& value) {
  if (!value.is_object()) return false;
  const auto* m = value.find("success");
  return m != nullptr && m->type == plat::json::Value::Type::Bool && m->boolean;
}

std::string compact_answer_text(std::string_view body) {
  // The last argument turns parse exceptions off, so text that is not JSON yields a discarded
  // value and is quoted as it came.
  auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (j.is_discarded()) return plat::shown_text(body, plat::kQuotedTextLimit);
  // An indent of -1 puts the whole value on one line.
  return plat::shown_text(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), plat::kQuotedTextLimit);
}

}  // namespace tw
