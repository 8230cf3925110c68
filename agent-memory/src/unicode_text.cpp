/*
 * Recognises control characters and counts UTF-8 characters by skipping continuation bytes
 * (10xxxxxx), so two-byte U+00E9 counts once.
 */
#include "agent-memory/src/unicode_text.hpp"

namespace agent_memory {

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace agent_memory
