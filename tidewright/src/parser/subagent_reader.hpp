#pragma once
// Reader of one Claude Code subagent run: the transcript "agent-<id>.jsonl" read line by line through
// the transcript reader, and its metadata "agent-<id>.meta.json" beside it.

#include <filesystem>
#include <string_view>
#include <vector>

#include "tidewright/src/parser/session_record.hpp"

namespace tw {

// The records of the transcript's lines in line order, then the tool calls still waiting for their
// results, then one SessionRecord::Subagent summing up the run; empty when the transcript cannot be
// read as UTF-8 text.
std::vector<SessionRecord> parse_subagent_meta(const std::filesystem::path& transcript,
                                               std::string_view parent_session_id, std::string_view user_id);

}  // namespace tw
