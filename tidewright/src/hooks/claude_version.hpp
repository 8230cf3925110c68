#pragma once
// Which Claude Code the user runs, so that hooks of type "http" are written only into the settings of
// a version that accepts them: an older one refuses the whole settings file.

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace tw {

// major.minor.patch; ordered as numbers.
using ClaudeVersion = std::array<unsigned, 3>;

// The first release whose settings accept hooks of type "http". Found from the npm registry: the
// releases listed by `npm view @anthropic-ai/claude-code versions` were fetched with `npm pack` and
// searched, by bisection, for the hook schema entry described as "HTTP hook type" (in `cli.js`, or in
// the `claude` binary of `@anthropic-ai/claude-code-linux-x64` for the native releases). 2.1.47 lacks
// it, 2.1.48 has it; 2.0.77 refuses such settings as "Invalid input".
inline constexpr ClaudeVersion kFirstVersionWithHttpHooks{2, 1, 48};

std::string version_text(const ClaudeVersion& version);

// The first "N.N.N" in `text` (digits only, each part fitting 32 bits), as `claude --version` prints
// "2.1.348 (Claude Code)"; none when there is none.
std::optional<ClaudeVersion> parse_claude_version(std::string_view text);

// A version found, and where it came from, for the messages.
struct FoundClaudeVersion {
  ClaudeVersion version;
  std::string source;
};

// Runs `claude --version` from `PATH` with no input, waiting at most `wait`; none when there is no
// such program, it does not end in time (it is then killed), or it prints no version.
std::optional<FoundClaudeVersion> claude_version_on_path(std::chrono::milliseconds wait = std::chrono::seconds(10));

// The `version` of the last line naming one in the most recently changed transcript (`*.jsonl` under
// `<claude_dir>/projects`) that names one; none when no transcript does.
std::optional<FoundClaudeVersion> claude_version_in_transcripts(const std::filesystem::path& claude_dir);

// `claude --version`, else the transcripts under `~/.claude`.
std::optional<FoundClaudeVersion> find_claude_version();

// Success when `found` accepts hooks of type "http" or is unknown; otherwise the error that names the
// version found and the one needed.
plat::Status check_http_hook_support(const std::optional<FoundClaudeVersion>& found);

// The line printed when no version could be found and the hooks are installed all the same.
std::string unknown_claude_version_notice();

}  // namespace tw
