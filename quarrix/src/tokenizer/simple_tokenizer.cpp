#include "quarrix/src/tokenizer/simple_tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quarrix {

namespace {

// Class of each byte below 0x80: 1 for ASCII letters and digits.
constexpr auto kAsciiAlphanumeric = [] {
  std::array<bool, 128> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  return table;
}();

bool is_unicode_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = static_cast<UCharCategory>(u_charType(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

}  // namespace

inline bool SimpleTokenizer::alphanumeric_at(std::size_t pos, std::size_t& next) const {
  const auto byte = static_cast<unsigned char>(text_[pos]);
  if (byte < 0x80) {
    next = pos + 1;
    return kAsciiAlphanumeric[byte];
  }
  // A character is at most 4 bytes; decoding from `pos` keeps the indices small whatever the text's size.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text_.data() + pos);
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text_.size() - pos, 4));
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(s, i, length, c);
  next = pos + static_cast<std::size_t>(i);
  return c >= 0 && is_unicode_alphanumeric(c);
}

bool SimpleTokenizer::advance(Token& token) {
  token.text.clear();
  ++token.position;  // wraps from the fresh value to 0
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  std::size_t pos = pos_;
  std::size_t next = pos;
  // Separators up to the token's first character; ASCII is decided by the table alone.
  while (pos < size) {
    const unsigned char byte = data[pos];
    if (byte < 0x80) {
      if (kAsciiAlphanumeric[byte]) {
        next = pos + 1;
        break;
      }
      ++pos;
      continue;
    }
    if (alphanumeric_at(pos, next)) break;
    pos = next;
  }
  if (pos >= size) {
    pos_ = pos;
    return false;
  }
  const std::size_t start = pos;
  pos = next;
  while (pos < size) {
    const unsigned char byte = data[pos];
    if (byte < 0x80) {
      if (!kAsciiAlphanumeric[byte]) break;
      ++pos;
      continue;
    }
    if (!alphanumeric_at(pos, next)) break;
    pos = next;
  }
  pos_ = pos;
  token.offset_from = start;
  token.offset_to = pos;
  token.text.assign(text_.data() + start, pos - start);
  return true;
}

}  // namespace quarrix
