#pragma once
// Incremental reader of one Codex rollout file (JSON Lines, one per Codex session). Records gather in
// the open turn and leave the parser only when that turn closes; after each line that closed a turn
// the parser can be snapshotted, with the offset just past that line, and later resumed from there.

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error/error.hpp"
#include "tidewright/src/config/codex_resume_state.hpp"
#include "tidewright/src/parser/codex_payload.hpp"
#include "tidewright/src/parser/session_record.hpp"

namespace tw {

struct CodexPayload;

// The turn being read.
struct CodexTurn {
  std::optional<CodexTokenTotals> usage;  // the last total reported during the turn
  std::vector<SessionRecord> records;     // in the order in which they were finished
  std::optional<std::string> open_turn_id;
  std::unordered_map<std::string, SessionRecord::ToolCall> pending_calls;  // by call id
  bool reasoning_seen = false;

  bool holds_anything() const {
    return !records.empty() || !pending_calls.empty() || usage.has_value() || open_turn_id.has_value();
  }
};

class CodexSessionParser {
 public:
  // A parser for a file read from its beginning.
  CodexSessionParser(std::string session_id, std::string user_id);

  // The parser that resumes a file from a snapshot; the caller reads on from `state.safe_offset`.
  static CodexSessionParser resume(std::string session_id, std::string user_id, const CodexResumeState& state);

  // A snapshot of the parser's context at `safe_offset`; the parser is unchanged.
  CodexResumeState resume_state(std::uint64_t safe_offset) const;

  // The records of the turn that the line closed, when it closed one (possibly none); nothing for every
  // other line. `offset` is the byte offset in the file at which the line begins.
  std::optional<std::vector<SessionRecord>> parse_line(std::string_view line, std::uint64_t offset);

  // Session context.
  std::string session_id;
  std::string project_path = "unknown";
  std::string user_id;
  std::optional<std::string> git_branch;
  std::optional<std::string> cli_version;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> last_uuid;
  CodexTokenTotals totals;  // reached at the end of the last turn that reported usage
  CodexTurn open_turn;

 private:
  std::string next_message_id();
  SessionRecord::Conversation new_message(const std::string& msg_type, Timestamp ts);
  SessionRecord::ToolCall new_tool_call(Timestamp ts);
  std::vector<SessionRecord> close_turn(bool aborted, std::uint64_t offset);

  void session_meta(const CodexPayload& payload, Timestamp ts);
  std::optional<std::vector<SessionRecord>> turn_context(const CodexPayload& payload, std::uint64_t offset);
  std::optional<std::vector<SessionRecord>> event(const CodexPayload& payload, std::uint64_t offset);
  void response_item(const CodexPayload& payload, Timestamp ts);
  void call_outcome(const std::string& call_id, std::string_view output, std::optional<std::int64_t> exit_code,
                    Timestamp ts);

  std::uint64_t line_offset_ = 0;
  std::uint32_t id_counter_ = 0;
};

// `parser.parse_line(line, offset)`.
inline std::optional<std::vector<SessionRecord>> parse_codex_line(CodexSessionParser& parser, std::string_view line,
                                                                  std::uint64_t offset) {
  return parser.parse_line(line, offset);
}

// What one pass over a rollout file produced.
struct CodexLinesRead {
  std::vector<SessionRecord> records;        // of every turn closed during the pass, in order
  std::optional<CodexResumeState> snapshot;  // after the last line that closed a turn
  std::uint64_t safe_offset = 0;             // just past that line; the start when none did
  std::uint64_t end_offset = 0;              // just past the last line read
  std::vector<std::uint64_t> invalid_lines;  // offsets of lines passed over for not being UTF-8
};

// The next line of a file (its line feed included when it has one), or none at its end.
using CodexLineSource = std::function<plat::Result<std::optional<std::string_view>>()>;

// Feeds every line that `next_line` gives (the first one starting at byte `start`) to the parser,
// taking a snapshot after each line that closed a turn. A line that is not valid UTF-8 is passed over
// (its bytes counted) and its offset listed. A read error ends the pass with that error; what the pass
// gathered is dropped, and the parser keeps the state it reached.
plat::Result<CodexLinesRead> read_codex_lines(const CodexLineSource& next_line, std::uint64_t start,
                                              CodexSessionParser& parser);

// The same over a stream positioned at byte `start` (a last line without a line feed counts).
plat::Result<CodexLinesRead> read_codex_lines(std::istream& in, std::uint64_t start, CodexSessionParser& parser);

}  // namespace tw
