/*
 * Trims Unicode white space by looking at whole characters from the front, then from the back. At
 * both ends the bytes must pass the length and validity checks before decode reads them, and the
 * first character that is ill-formed or no white space ends the trim there. The result is a view
 * into the caller's text, which must outlive it.
 */
#include "platform/text/unicode_space.hpp"

#include "platform/text/utf8.hpp"

namespace plat {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Decodes the well-formed character of `len` bytes at the start of `s`.
char32_t decode(std::string_view s, std::size_t len) {
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended where char is
  // signed.
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Returns 0 for bytes that cannot start a character: continuations, C0, C1 and F5 upwards.
std::size_t lead_length(unsigned char b0) {
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return 2;
  if (b0 >= 0xE0 && b0 <= 0xEF) return 3;
  if (b0 >= 0xF0 && b0 <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  // Front.
  while (!text.empty()) {
    const std::size_t len = lead_length(static_cast<unsigned char>(text[0]));
    if (len == 0 || len > text.size() || !is_valid_utf8(text.substr(0, len))) break;
    if (!is_unicode_white_space(decode(text, len))) break;
    text.remove_prefix(len);
  }
  // Back: find the start of the last character (at most 4 bytes back).
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::string_view last = text.substr(start);
    // In "x\xA0" the step back reaches x, whose length 1 differs from the 2 bytes found, so the
    // stray byte stays.
    if (lead_length(static_cast<unsigned char>(last[0])) != last.size() || !is_valid_utf8(last)) break;
    if (!is_unicode_white_space(decode(last, last.size()))) break;
    text.remove_suffix(last.size());
  }
  return text;
}

}  // namespace plat
