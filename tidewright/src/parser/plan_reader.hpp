#pragma once
// Reader of Claude Code plans: Markdown files of the `plans` folder, one plan each.

#include <filesystem>
#include <string_view>
#include <vector>

#include "tidewright/src/parser/session_record.hpp"

namespace tw {

// Zero or one plan record: none when the file is missing, unreadable or not UTF-8.
std::vector<SessionRecord::Task> parse_plan_file(const std::filesystem::path& path, std::string_view user_id);

}  // namespace tw
