#pragma once
// Reader of Claude Code debug logs: text files of the `debug` folder, one entry per line of the form
// "<time>Z [LEVEL] [component] message" (the component is optional).

#include <optional>
#include <string_view>

#include <re2/re2.h>

#include "tidewright/src/parser/session_record.hpp"

namespace tw {

// The compiled debug-line pattern, built once per process on first use and shared read-only.
const re2::RE2& debug_line_regex();

// The entry of one line; none for a blank line, a line that does not match the pattern (such as a
// continuation of a multi-line entry) or one whose time cannot be read.
std::optional<SessionRecord::DebugLog> parse_debug_log(std::string_view line, std::string_view session_id,
                                                       std::string_view user_id);

}  // namespace tw
