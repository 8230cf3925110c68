#pragma once
// Where and in what reader state a Codex session file can be resumed; kept in state.json under
// `codex_files` and produced by the Codex reader after each line that closed a turn.

#include <cstdint>
#include <optional>
#include <string>

namespace tw {

struct CodexResumeState {
  std::uint64_t safe_offset = 0;
  std::string session_id;
  std::string project_path;
  std::optional<std::string> git_branch;
  std::optional<std::string> cli_version;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> last_uuid;
  std::optional<std::string> open_turn_id;
  std::int64_t cum_input = 0;
  std::int64_t cum_cached = 0;
  std::int64_t cum_output = 0;
  std::int64_t cum_reasoning = 0;

  bool operator==(const CodexResumeState&) const = default;
};

}  // namespace tw
