#pragma once
// Reader of Claude Code task files: JSON files in the folders of the `tasks` folder, each holding one
// task object or an array of them. The folder name is the session id.

#include <filesystem>
#include <string_view>
#include <vector>

#include "tidewright/src/parser/json_values.hpp"
#include "tidewright/src/parser/session_record.hpp"

namespace tw {

// One record per task, in file order; none when the file cannot be read or is not JSON.
std::vector<SessionRecord::Task> parse_task_file(const std::filesystem::path& path, std::string_view user_id);

// Exactly one record for one task value (a value that is not an object gives "unknown"/"untitled").
SessionRecord::Task parse_task_record(const JsonValue& task, std::string_view folder_name, Timestamp file_time,
                                      std::string_view user_id);

}  // namespace tw
