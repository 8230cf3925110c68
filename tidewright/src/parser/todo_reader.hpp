#pragma once
// Reader of Claude Code todo files: JSON files of the `todos` folder named
// "<session id>-agent-<agent id>.json", each holding one todo item or an array of them.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "tidewright/src/parser/json_values.hpp"
#include "tidewright/src/parser/session_record.hpp"

namespace tw {

// One record per item that has a text, in file order; none when the file cannot be read or is not JSON.
std::vector<SessionRecord::Task> parse_todo_file(const std::filesystem::path& path, std::string_view user_id);

// The record of one item; none when its `content` (or, without that key, `title`) is not a non-empty
// string.
std::optional<SessionRecord::Task> parse_todo_item(const JsonValue& item, std::string_view session_id,
                                                   std::string_view file_stem, Timestamp file_time,
                                                   std::string_view user_id);

}  // namespace tw
