#pragma once
// Reader of Claude Code session transcripts (JSON Lines, one event per line). Each line becomes the
// conversation, tool-call and session-start records it stands for; what the reader learns across
// lines of one file lives in the file's TranscriptContext, which its caller owns.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <simdjson.h>

#include "tidewright/src/parser/session_record.hpp"

namespace tw {

struct TranscriptContext {
  std::string session_id;
  std::string project_path;  // then each line's `cwd`
  std::string user_id;
  std::optional<std::string> git_branch;
  std::optional<std::string> version;
  std::optional<std::string> agent_id;
  bool is_subagent = false;
  // Hashes a key and a view of one alike (as std::hash does), so a result finds its tool use without
  // a copy of its id.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
  };
  // Tool uses waiting for their results, by tool-use id.
  std::unordered_map<std::string, SessionRecord::ToolCall, IdHash, std::equal_to<>> pending_tool_calls;

  TranscriptContext() = default;
  TranscriptContext(std::string session_id, std::string project_path, std::string user_id,
                    bool is_subagent = false, std::optional<std::string> agent_id = std::nullopt)
      : session_id(std::move(session_id)),
        project_path(std::move(project_path)),
        user_id(std::move(user_id)),
        agent_id(std::move(agent_id)),
        is_subagent(is_subagent) {}
};

// The records of one transcript line, in order (often none), updating `context`. Never fails: a line
// that cannot be used yields nothing.
std::vector<SessionRecord> parse_session_line(std::string_view line, TranscriptContext& context);
// The same records appended to `out`, for callers that gather the records of many lines in one list.
void parse_session_line(std::string_view line, TranscriptContext& context, std::vector<SessionRecord>& out);
// The same for a line followed by at least `simdjson::SIMDJSON_PADDING` readable bytes, read where it
// lies. False when the line is not a JSON object (text that is not UTF-8 is not): it changed nothing.
bool parse_session_line(simdjson::padded_string_view line, TranscriptContext& context, std::vector<SessionRecord>& out);

// The time of a line from its `timestamp` text (absent when the key is missing or not a string): read
// as RFC 3339, else as "%Y-%m-%dT%H:%M:%S%.fZ"; 1970-01-01T00:00:00 UTC when missing or unreadable.
Timestamp parse_timestamp(std::optional<std::string_view> timestamp);

}  // namespace tw
