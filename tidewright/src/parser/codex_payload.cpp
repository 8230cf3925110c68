/*
 * Extracts single facts from the free text of tool calls: an exit code after a marker, and the
 * file that a patch names.
 */
#include "tidewright/src/parser/codex_payload.hpp"

#include <charconv>

#include "platform/text/unicode_space.hpp"
#include "tidewright/src/parser/file_inputs.hpp"

namespace tw {

// "Exit code: 12" gives 12. "Exit code: -1" gives none, because the minus sign is not a digit.
std::optional<std::int64_t> codex_exit_code(std::string_view output, std::string_view marker) {
  const std::size_t at = output.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + marker.size());
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  std::int64_t code = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + n, code);
  if (ec != std::errc() || end != rest.data() + n) return std::nullopt;
  return code;
}

std::optional<std::string> summarize_apply_patch(std::string_view patch) {
  static constexpr std::string_view kPrefixes[] = {"*** Update File: ", "*** Add File: ", "*** Delete File: "};
  // Lines form the outer loop, so the earliest header in the patch wins whatever its kind; a
  // header with a blank name is passed over.
  for (std::string_view line : split_lines(patch)) {
    for (std::string_view prefix : kPrefixes) {
      if (!line.starts_with(prefix)) continue;
      const std::string_view file = plat::trim_unicode_white_space(line.substr(prefix.size()));
      if (!file.empty()) return std::string(file);
    }
  }
  return std::nullopt;
}

}  // namespace tw
