#pragma once
// Byte limits of record texts, and cutting a text to one at a UTF-8 character boundary.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text/shown_text.hpp"
#include "platform/text/utf8.hpp"

namespace tw {

inline constexpr std::size_t kMessageTextLimit = 32768;
inline constexpr std::size_t kToolInputJsonLimit = 4096;
inline constexpr std::size_t kToolResultLimit = 2048;

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary; nothing is
// appended to mark the cut. `text` is well-formed UTF-8 (it comes from parsed JSON).
inline std::string cut_text(std::string_view text, std::size_t limit) {
  return std::string(plat::truncate_utf8(text, limit));
}

// `text` when it is at most `limit` bytes long; otherwise its longest prefix of at most `limit` bytes
// that ends on a character boundary, followed by the mark " [cut: N bytes in all]" (N the size of
// `text`), so that a reader sees the value is not whole. `text` is well-formed UTF-8.
inline std::string cut_text_with_mark(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(plat::truncate_utf8(text, limit));
  out += plat::cut_mark(text.size());
  return out;
}

}  // namespace tw
