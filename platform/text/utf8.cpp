#include "platform/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace plat {

namespace {

// What a lead byte of a multi-byte sequence asks: the sequence's length (0 when the byte cannot lead
// one) and the range its second byte must lie in.
struct LeadByte {
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

LeadByte lead_byte(unsigned char b0) {
  LeadByte lead;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    lead.len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    lead.len = 3;
    if (b0 == 0xE0) lead.lo = 0xA0;
    if (b0 == 0xED) lead.hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    lead.len = 4;
    if (b0 == 0xF0) lead.lo = 0x90;
    if (b0 == 0xF4) lead.hi = 0x8F;
  }
  return lead;
}

// Length of the well-formed sequence starting at text[i], or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return 1;
  const auto [len, lo, hi] = lead_byte(b0);
  if (len == 0) return 0;
  if (i + len > text.size()) return 0;
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

// Length of the maximal ill-formed subpart starting at text[i] (at least 1), so that one U+FFFD
// replaces it, as the Unicode standard recommends.
std::size_t invalid_length(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  const auto [len, lo, hi] = lead_byte(b0);
  if (len == 0) return 1;
  std::size_t k = 1;
  for (; k < len && i + k < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  return k;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, sixteen and then eight bytes at a time.
    while (n - i >= 16) {
      std::uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      if (((a | b) & 0x8080808080808080ull) != 0) break;
      i += 16;
    }
    if (i == n) break;
    if (n - i >= 8) {
      std::uint64_t a;
      std::memcpy(&a, p + i, 8);
      if ((a & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = sequence_length(text, i);
    if (len == 0) return i;
    i += len;
  }
  return i;
}

bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

std::optional<std::string> utf8_error_description(std::string_view text) {
  const std::size_t at = valid_utf8_prefix(text);
  if (at == text.size()) return std::nullopt;
  const std::size_t bad = invalid_length(text, at);
  const std::size_t want = lead_byte(static_cast<unsigned char>(text[at])).len;
  if (want > 0 && bad < want && at + bad == text.size()) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(at);
  }
  return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(at);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = sequence_length(text, i);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_length(text, i);
    }
  }
  return out;
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that crosses the limit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace plat
