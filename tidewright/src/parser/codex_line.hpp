#pragma once
// What the Codex reader takes from one rollout line, read in one streaming pass: the line's
// `timestamp` and `type`, and from its `payload` every member that any line type uses (a member's
// meaning does not depend on the type, so the payload can be read before the type is known). Texts are
// views into the calling thread's parse buffers, valid until that thread parses its next line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tidewright/src/parser/codex_payload.hpp"

namespace tw {

using TextView = std::optional<std::string_view>;

struct CodexPayload {
  TextView type;
  // session_meta
  TextView id, cli_version, git_branch;
  // session_meta, turn_context
  TextView cwd;
  // turn_context, task_started
  TextView turn_id, model, effort;
  // token_count: `info` holds `total_token_usage` (its counters; zeros when it is not an object)
  std::optional<CodexTokenTotals> total_token_usage;
  // patch_apply_end
  TextView call_id;
  std::optional<bool> success;
  TextView smallest_change;  // the smallest key of a non-empty `changes` object
  // response items
  TextView role, name, arguments, input, output;
  std::optional<std::string> content_text;  // the texts of "input_text" / "output_text" items, joined

  void clear();
};

struct CodexLine {
  TextView timestamp;
  TextView type;
  bool has_payload = false;  // `payload` is present and an object
  CodexPayload payload;

  void clear();
};

// Reads `line` into `out`; false when the trimmed line is empty or is not a JSON object.
bool read_codex_line(std::string_view line, CodexLine& out);

}  // namespace tw
