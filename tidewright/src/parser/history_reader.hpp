#pragma once
// Reader of Claude Code's prompt history, history.jsonl: one prompt per line.

#include <optional>
#include <string_view>

#include "tidewright/src/parser/session_record.hpp"

namespace tw {

// The prompt of one history line; none for a blank or unreadable line, a `display` that is not a
// string, or a `timestamp` that is not an integer count of milliseconds in range.
std::optional<SessionRecord::Prompt> parse_history_line(std::string_view line, std::string_view user_id);

}  // namespace tw
