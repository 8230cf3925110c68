#pragma once
// What the readers take out of Codex rollout payloads: message texts, token totals, exit codes of
// tool outputs, and the file a patch works on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tidewright/src/parser/json_values.hpp"

namespace tw {

// The four counters of a `total_token_usage` object.
struct CodexTokenTotals {
  std::int64_t input = 0;
  std::int64_t cached = 0;
  std::int64_t output = 0;
  std::int64_t reasoning = 0;
  bool operator==(const CodexTokenTotals&) const = default;
};

// Each counter is its key's in-range integer value, else 0; a value that is not an object gives zeros.
CodexTokenTotals codex_token_usage(const JsonValue& total_token_usage);

// The `text` of every "input_text" or "output_text" element of a `content` array, joined by line
// feeds; none when no element contributes.
std::optional<std::string> codex_content_text(const JsonValue& content);

// The decimal digits right after the first `marker` in `output`; none without marker or digits, or
// when the number does not fit 64 bits.
std::optional<std::int64_t> codex_exit_code(std::string_view output, std::string_view marker);

// The first file named by an "*** Update File: ", "*** Add File: " or "*** Delete File: " line of a
// patch, trimmed; none when no such line names one.
std::optional<std::string> summarize_apply_patch(std::string_view patch);

}  // namespace tw
