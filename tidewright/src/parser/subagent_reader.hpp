#pragma once
// Reader of one Claude Code subagent run: the transcript "agent-<id>.jsonl" read line by line through
// the transcript reader, and its metadata "agent-<id>.meta.json" beside it.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tidewright/src/parser/session_record.hpp"

namespace tw {

struct SubagentRunTotals;
struct TranscriptContext;

// One subagent run read a line at a time, so that a long transcript never has to be in memory whole:
// each line's records as it comes, then at the end the tool calls still waiting and the summary.
class SubagentRun {
 public:
  // Reads the metadata file beside `transcript` for the agent's type.
  SubagentRun(const std::filesystem::path& transcript, std::string_view parent_session_id, std::string_view user_id);
  ~SubagentRun();
  SubagentRun(const SubagentRun&) = delete;
  SubagentRun& operator=(const SubagentRun&) = delete;

  // The records of the transcript's next line (without its line end), appended to `out`.
  void add_line(std::string_view line, std::vector<SessionRecord>& out);
  // After the last line: the tool calls never answered, then the SessionRecord::Subagent.
  void finish(std::vector<SessionRecord>& out);

 private:
  std::string parent_session_id_;
  std::string user_id_;
  std::string agent_id_;
  std::string agent_type_;
  std::unique_ptr<TranscriptContext> context_;
  std::unique_ptr<SubagentRunTotals> totals_;
};

// The records of the transcript's lines in line order, then the tool calls still waiting for their
// results, then one SessionRecord::Subagent summing up the run; empty when the transcript cannot be
// read as UTF-8 text.
std::vector<SessionRecord> parse_subagent_meta(const std::filesystem::path& transcript,
                                               std::string_view parent_session_id, std::string_view user_id);

}  // namespace tw
