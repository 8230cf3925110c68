#pragma once
// The Unicode White_Space property, and trimming text by it.

#include <string_view>

namespace plat {

// True for the characters with the Unicode White_Space property (tab to carriage return, space,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t c);

// `text` without White_Space characters at either end. Trimming stops at an ill-formed UTF-8 sequence.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace plat
