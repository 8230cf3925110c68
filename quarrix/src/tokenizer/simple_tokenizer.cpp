#include "quarrix/src/tokenizer/simple_tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Each ASCII byte lower-cased.
constexpr auto kAsciiLower = [] {
  std::array<std::uint8_t, 128> table{};
  for (int c = 0; c < 128; ++c) table[c] = static_cast<std::uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return table;
}();

#if defined(__SSE2__)
// The length of the ASCII token starting at `p`, when it is shorter than 16 bytes and ends at an ASCII
// byte (16 bytes readable from `p`); then `lowered` holds its 16 bytes lower-cased (those past the
// token are junk). 0 otherwise, for the caller to take the general path.
inline std::size_t short_ascii_token(const unsigned char* p, __m128i& lowered) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
  const __m128i letter =
      _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
  const auto alnum = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, letter)));
  const auto end = static_cast<unsigned>(__builtin_ctz(~alnum));  // bytes >= 0x80 are not in `alnum`
  if (end == 16 || (p[end] & 0x80) != 0) return 0;
  // Letters get 0x20 added unless they already have it: that is exactly upper case.
  lowered = _mm_or_si128(v, _mm_and_si128(letter, _mm_set1_epi8(0x20)));
  return end;
}
#endif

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

inline bool SimpleTokenizer::next_range(std::size_t& start, std::size_t& end, bool& ascii) {
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  std::size_t pos = pos_;
  std::size_t next = pos;
  ascii = true;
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
    if (alphanumeric_at(pos, next)) {
      ascii = false;
      break;
    }
    pos = next;
  }
  if (pos >= size) {
    pos_ = pos;
    return false;
  }
  start = pos;
  pos = next;
  while (pos < size) {
    const unsigned char byte = data[pos];
    if (byte < 0x80) {
      if (!kAsciiAlphanumeric[byte]) break;
      ++pos;
      continue;
    }
    if (!alphanumeric_at(pos, next)) break;
    ascii = false;
    pos = next;
  }
  pos_ = pos;
  end = pos;
  return true;
}

bool SimpleTokenizer::advance(Token& token) {
  token.text.clear();
  ++token.position;  // wraps from the fresh value to 0
  std::size_t start = 0;
  std::size_t end = 0;
  bool ascii = true;
  if (!next_range(start, end, ascii)) return false;
  token.offset_from = start;
  token.offset_to = end;
  token.text.assign(text_.data() + start, end - start);
  return true;
}

bool SimpleTokenizer::fill_lowercased_keys(Token& token, std::size_t long_limit, LowerCaser& lower,
                                           std::span<const std::uint8_t> prefix, std::size_t max,
                                           TokenKeys& out) {
  const std::size_t prefix_len = prefix.size();
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  for (std::size_t n = 0; n < max; ++n) {
    ++token.position;  // wraps from the fresh value to 0
#if defined(__SSE2__)
    // Most tokens are short ASCII words after ASCII separators: found, lower-cased and copied 16 bytes
    // at a time.
    std::size_t pos = pos_;
    while (pos < size && data[pos] < 0x80 && !kAsciiAlphanumeric[data[pos]]) ++pos;
    pos_ = pos;
    if (pos + 16 <= size && data[pos] < 0x80) {
      __m128i lowered;
      const std::size_t len = short_ascii_token(data + pos, lowered);
      if (len != 0) {
        pos_ = pos + len;
        if (len >= long_limit) continue;
        token.offset_from = pos;
        token.offset_to = pos + len;
        std::uint8_t* key = out.reserve(prefix_len + 16);
        if (prefix_len != 0) std::memcpy(key, prefix.data(), prefix_len);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(key + prefix_len), lowered);
        out.commit(prefix_len + len, token.position, token.position_length);
        continue;
      }
    }
#endif
    std::size_t start = 0;
    std::size_t end = 0;
    bool ascii = true;
    if (!next_range(start, end, ascii)) return false;
    const std::size_t len = end - start;
    if (len >= long_limit) continue;
    token.offset_from = start;
    token.offset_to = end;
    if (ascii) {
      std::uint8_t* key = out.reserve(prefix_len + len);
      if (prefix_len != 0) std::memcpy(key, prefix.data(), prefix_len);
      const unsigned char* from = data + start;
      std::uint8_t* to = key + prefix_len;
      for (std::size_t i = 0; i < len; ++i) to[i] = kAsciiLower[from[i]];
      out.commit(prefix_len + len, token.position, token.position_length);
    } else {
      token.text.assign(text_.data() + start, len);
      lower.apply(token);
      out.push(prefix, token.text, token.position, token.position_length);
    }
  }
  return true;
}

}  // namespace quarrix
