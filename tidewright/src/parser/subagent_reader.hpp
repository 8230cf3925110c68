#pragma once
// Reader of one Claude Code subagent run: the transcript "agent-<id>.jsonl" read line by line through
// the transcript reader, and its metadata "agent-<id>.meta.json" beside it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tidewright/src/parser/session_record.hpp"
#include "tidewright/src/parser/transcript_reader.hpp"

namespace tw {

// One subagent run read line by line: the records of its lines, then the tool uses still waiting for
// their results and one SessionRecord::Subagent summing up every line read.
class SubagentRun {
 public:
  SubagentRun(const std::filesystem::path& transcript, std::string_view parent_session_id, std::string_view user_id);

  // A line's records, counted into the summary and appended to `out`.
  void add_line(std::string_view line, std::vector<SessionRecord>& out);
  // A line whose records were handed out before: counted into the summary only.
  void count_line(std::string_view line);
  // The tool uses still waiting, but not those that waited already after the counted lines (they
  // were handed out with them), then the summary.
  void finish(std::vector<SessionRecord>& out);

 private:
  std::string parent_session_id_;
  std::string agent_id_;
  std::string user_id_;
  std::string agent_type_;
  TranscriptContext context_;
  std::unordered_set<std::string> waiting_when_counted_;
  std::int64_t messages_ = 0;
  std::int64_t tool_calls_ = 0;
  std::int64_t input_tokens_ = 0;
  std::int64_t output_tokens_ = 0;
  std::int64_t cache_read_tokens_ = 0;
  std::optional<Timestamp> earliest_;
  std::optional<Timestamp> latest_;

  void count(const SessionRecord& record);
  void add_time(Timestamp ts);
};

// The records of the transcript's lines in line order, then the tool calls still waiting for their
// results, then one SessionRecord::Subagent summing up the run; empty when the transcript cannot be
// read as UTF-8 text.
std::vector<SessionRecord> parse_subagent_meta(const std::filesystem::path& transcript,
                                               std::string_view parent_session_id, std::string_view user_id);

}  // namespace tw
