#pragma once
// Pieces of Codex rollout payloads: token totals, the exit codes of tool outputs, and the file a patch
// works on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// The four counters of a `total_token_usage` object.
struct CodexTokenTotals {
  std::int64_t input = 0;
  std::int64_t cached = 0;
  std::int64_t output = 0;
  std::int64_t reasoning = 0;
  bool operator==(const CodexTokenTotals&) const = default;
};

// The decimal digits right after the first `marker` in `output`; none without marker or digits, or
// when the number does not fit 64 bits.
std::optional<std::int64_t> codex_exit_code(std::string_view output, std::string_view marker);

// The first file named by an "*** Update File: ", "*** Add File: " or "*** Delete File: " line of a
// patch, trimmed; none when no such line names one.
std::optional<std::string> summarize_apply_patch(std::string_view patch);

}  // namespace tw
