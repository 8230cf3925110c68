#pragma once
// Character-level helpers for UTF-8 text: decoding to scalar values, control characters, counting.

#include <cstddef>
#include <string>
#include <string_view>

namespace agent_memory {

// Calls `fn(code_point, bytes)` for every character of `text`, which must be valid UTF-8.
template <typename Fn>
void for_each_char(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    if (i + len > text.size()) len = text.size() - i;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    fn(cp, text.substr(i, len));
    i += len;
  }
}

// Control characters: U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t cp);

// Number of characters (scalar values) in valid UTF-8 `text`.
std::size_t char_count(std::string_view text);

}  // namespace agent_memory
