#pragma once
// UTF-8 helpers: validation, lossy conversion and cutting at character boundaries.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Length in bytes of the longest prefix of `text` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view text);

// None when `text` is well-formed UTF-8; otherwise the description of its first fault:
// "invalid utf-8 sequence of N bytes from index I" (N the length of the maximal ill-formed part at byte
// offset I), or "incomplete utf-8 byte sequence from index I" when the text ends inside a sequence.
std::optional<std::string> utf8_error_description(std::string_view text);

// Appends the UTF-8 encoding of the scalar value `cp`.
void append_utf8(std::string& out, char32_t cp);

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character boundary.
// `text` must be valid UTF-8.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace plat
