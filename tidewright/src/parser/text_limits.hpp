#pragma once
// Byte limits of record texts, and cutting a text to one at a UTF-8 character boundary.

#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace tw
