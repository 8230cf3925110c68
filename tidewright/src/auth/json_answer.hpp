#pragma once
// Reading the JSON answers of the authentication API.

#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/json/json_value.hpp"

namespace tw {

// The body parsed as JSON; the parser's error otherwise.
plat::Result<plat::json::Value> parse_answer(std::string_view body);

// The member `key` of an object when it is a string.
std::optional<std::string> string_member(const plat::json::Value& value, std::string_view key);

// True when the object's member `success` is the literal true.
bool success_is_true(const plat::json::Value& value);

// The answer in compact JSON form (members in the order received), as a message quotes it: control
// characters escaped, cut at `plat::kQuotedTextLimit`.
std::string compact_answer_text(std::string_view body);

}  // namespace tw
