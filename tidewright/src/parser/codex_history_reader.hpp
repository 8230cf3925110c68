#pragma once
// Reader of the Codex prompt history, history.jsonl in the Codex directory: one prompt per line.

#include <optional>
#include <string_view>

#include "tidewright/src/parser/session_record.hpp"

namespace tw {

// The prompt of one line; none for a blank or unreadable line or one without a non-empty `text`.
// A `ts` that is not whole seconds in range stamps the prompt with the Unix epoch.
std::optional<SessionRecord::Prompt> parse_codex_history_line(std::string_view line, std::string_view user_id);

}  // namespace tw
