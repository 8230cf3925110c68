#pragma once
// The JSON form of a pre-tokenised string:
//   {"text":...,"tokens":[{"offset_from":..,"offset_to":..,"position":..,"text":..,"position_length":..}]}
// Reading also takes each record as an array of its members in that order.
#include <optional>
#include <string>
#include <string_view>

#include "quarrix/src/tokenizer/token.hpp"

namespace quarrix {

// Compact text, members in the order above.
std::string pre_tokenized_to_json(const PreTokenizedString& value);
// The whole text must be one such value (white space around it allowed); nothing when it is not.
std::optional<PreTokenizedString> pre_tokenized_from_json(std::string_view text);

}  // namespace quarrix
