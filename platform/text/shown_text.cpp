/*
 * Turns text into a bounded, escaped form one character at a time. shown_text asks sequence_at for
 * the length of the next well-formed character, decodes it and copies or escapes it, while a byte
 * that starts none is written as \xNN. shown_lines splits at line feeds first and passes the
 * pieces through shown_text, so the limit holds per line.
 */
#include "platform/text/shown_text.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/text/utf8.hpp"

namespace plat {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is ill-formed.
std::size_t sequence_at(std::string_view text) {
  // Needs a non-empty text; the loop in shown_text guarantees that.
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t len = 1;
  if (b0 >= 0xF0) {
    len = 4;
  } else if (b0 >= 0xE0) {
    len = 3;
  } else if (b0 >= 0xC0) {
    len = 2;
  } else if (b0 >= 0x80) {
    return 0;
  }
  if (len > text.size()) return 0;
  // The lead byte gives just a presumed length; this check refuses overlong forms, surrogates and
  // bad continuation bytes.
  return valid_utf8_prefix(text.substr(0, len)) == len ? len : 0;
}

char32_t decode(std::string_view seq) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool needs_escape(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  char buf[16];
  if (cp <= 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
  } else {
    // Four digits are enough: the highest code point that needs_escape picks is U+2069.
    std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
  }
  out += buf;
}

}  // namespace

std::string shown_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  // Bounded by the limit, so a huge text does not reserve its full size.
  out.reserve(std::min(text.size(), max_bytes) + 16);
  std::size_t i = 0;
  bool cut = false;
  while (i < text.size()) {
    const std::size_t before = out.size();
    const std::size_t len = sequence_at(text.substr(i));
    if (len == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
      out += buf;
      // Moves on by a single byte, so a cut sequence such as E2 82 comes out as \xE2\x82.
      i += 1;
    } else {
      const std::string_view seq = text.substr(i, len);
      const char32_t cp = decode(seq);
      if (needs_escape(cp)) {
        append_escape(out, cp);
      } else {
        out += seq;
      }
      i += len;
    }
    if (out.size() > max_bytes) {
      // What one character made does not fit: the text ends before it.
      out.resize(before);
      cut = true;
      break;
    }
  }
  // The mark comes on top of max_bytes, so a cut result is longer than the limit by the mark's
  // length.
  if (cut) out += cut_mark(text.size());
  return out;
}

std::string cut_mark(std::size_t whole_bytes) { return " [cut: " + std::to_string(whole_bytes) + " bytes in all]"; }

std::string shown_lines(std::string_view text, std::size_t max_line_bytes) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    out += shown_text(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start),
                      max_line_bytes);
    // After a final line feed the last piece is empty, so "ab\n" gains no second line feed.
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace plat
