/*
 * Rewrites text character by character so that the characters matched by steers_display reach the
 * terminal only as U+FFFD. Both public functions share one pass and differ only in what becomes of
 * tab and line feed.
 */
#include "agent-memory/src/display_text.hpp"

#include "agent-memory/src/unicode_text.hpp"
#include "platform/text/utf8.hpp"

namespace agent_memory {

namespace {

bool steers_display(char32_t cp) {
  if (cp == '\t' || cp == '\n') return false;
  return is_control(cp) || cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
}

std::string sanitize(std::string_view text, bool single_line) {
  // An empty `valid` means the input was already well formed. The lossy copy of ill-formed text is
  // never empty, as it holds at least one U+FFFD.
  const std::string valid = plat::is_valid_utf8(text) ? std::string() : plat::utf8_lossy(text);
  const std::string_view source = valid.empty() ? text : std::string_view(valid);
  std::string out;
  out.reserve(source.size());
  for_each_char(source, [&](char32_t cp, std::string_view bytes) {
    if (steers_display(cp)) {
      // Only the control character itself is replaced: an escape followed by "[31m" leaves U+FFFD
      // and a visible "[31m".
      plat::append_utf8(out, 0xFFFD);
    } else if (single_line && (cp == '\t' || cp == '\n')) {
      out += ' ';
    } else {
      out.append(bytes);
    }
  });
  return out;
}

}  // namespace

std::string sanitize_display_text(std::string_view text) { return sanitize(text, false); }

std::string single_line_text(std::string_view text) { return sanitize(text, true); }

}  // namespace agent_memory
