#include "quarrix/src/tokenizer/lower_caser.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace quarrix {

namespace {

void append_utf8(std::string& out, UChar32 c) {
  std::uint8_t bytes[U8_MAX_LENGTH];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(bytes, n, c);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

// The full lower-case mapping of one character, without context (root locale).
void append_lower(std::string& out, UChar32 c) {
  UChar in[U16_MAX_LENGTH];
  std::int32_t in_length = 0;
  U16_APPEND_UNSAFE(in, in_length, c);
  UChar lower[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length = u_strToLower(lower, 8, in, in_length, "", &status);
  if (U_FAILURE(status) || length > 8) {
    append_utf8(out, u_tolower(c));
    return;
  }
  for (std::int32_t i = 0; i < length;) {
    UChar32 mapped;
    U16_NEXT(lower, i, length, mapped);
    append_utf8(out, mapped);
  }
}

}  // namespace

bool LowerCaser::apply(Token& token) {
  std::string& text = token.text;
  // ASCII is lower-cased in place; at the first other byte the whole text takes the full mapping (the
  // ASCII letters already lowered map to themselves).
  char* chars = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  // Eight bytes at a time while they are all ASCII: 0x20 added to each byte from 'A' to 'Z'.
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, chars + i, 8);
    if ((word & kHigh) != 0) break;
    const std::uint64_t from_a = word + 0x3F3F3F3F3F3F3F3FULL;  // high bit set for bytes >= 'A'
    const std::uint64_t past_z = word + 0x2525252525252525ULL;  // high bit set for bytes > 'Z'
    word |= ((from_a ^ past_z) & kHigh) >> 2;
    std::memcpy(chars + i, &word, 8);
  }
  for (; i < size; ++i) {
    const auto c = static_cast<unsigned char>(chars[i]);
    if (c >= 0x80) break;
    chars[i] = static_cast<char>(c + ((c - 'A') < 26u ? 'a' - 'A' : 0));
  }
  if (i == size) return true;
  buffer_.clear();
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - pos, 4));
    std::int32_t i = 0;
    UChar32 c;
    U8_NEXT(s + pos, i, length, c);
    if (c < 0) {
      // Not a character: kept as it is.
      buffer_.append(text, pos, static_cast<std::size_t>(i));
    } else if (c < 0x80) {
      buffer_.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else {
      append_lower(buffer_, c);
    }
    pos += static_cast<std::size_t>(i);
  }
  std::swap(text, buffer_);
  return true;
}

}  // namespace quarrix
