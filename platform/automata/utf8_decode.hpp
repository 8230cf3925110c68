#pragma once
// The small UTF-8 steps the automata share: decoding a whole text into scalar values, reading a lead
// byte, checking a completed sequence, and encoding.

#include <cstdint>
#include <string>
#include <string_view>

namespace plat::automata {

struct Utf8Lead {
  uint32_t length = 0;  // 1 to 4; 0 for a byte that cannot start a sequence
  uint32_t bits = 0;    // the payload bits of the lead byte
};

constexpr Utf8Lead utf8_lead(uint8_t byte) {
  if (byte < 0x80) return {1, byte};
  if (byte >= 0xC2 && byte <= 0xDF) return {2, byte & 0x1Fu};
  if (byte >= 0xE0 && byte <= 0xEF) return {3, byte & 0x0Fu};
  if (byte >= 0xF0 && byte <= 0xF4) return {4, byte & 0x07u};
  return {};
}

// True when `cp`, read from a sequence of `length` bytes, is a scalar value in its shortest form.
constexpr bool utf8_scalar_fits(uint32_t cp, uint32_t length) {
  switch (length) {
    case 1: return cp < 0x80;
    case 2: return cp >= 0x80 && cp < 0x800;
    case 3: return cp >= 0x800 && cp < 0x10000 && (cp < 0xD800 || cp > 0xDFFF);
    case 4: return cp >= 0x10000 && cp <= 0x10FFFF;
    default: return false;
  }
}

// Decodes `text` into `out`; false when it is not well-formed UTF-8.
inline bool decode_utf8(std::string_view text, std::u32string& out) {
  out.clear();
  for (size_t i = 0; i < text.size();) {
    Utf8Lead lead = utf8_lead(static_cast<uint8_t>(text[i]));
    if (lead.length == 0 || text.size() - i < lead.length) return false;
    uint32_t cp = lead.bits;
    for (uint32_t k = 1; k < lead.length; ++k) {
      auto b = static_cast<uint8_t>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3Fu);
    }
    if (!utf8_scalar_fits(cp, lead.length)) return false;
    out.push_back(cp);
    i += lead.length;
  }
  return true;
}

// Writes the UTF-8 encoding of scalar value `cp` into `out`; returns the number of bytes.
constexpr int encode_utf8(uint32_t cp, uint8_t out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | cp >> 6);
    out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | cp >> 12);
    out[1] = static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | cp >> 18);
  out[1] = static_cast<uint8_t>(0x80 | (cp >> 12 & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace plat::automata
