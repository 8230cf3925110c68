#pragma once
// The one place that knows which session tables exist: their topics, their schemas and their
// CREATE TABLE text.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// The eleven table topics, in provisioning order.
inline constexpr std::array<std::string_view, 11> TABLE_TOPICS = {
    "claude.conversations", "claude.tool_calls", "claude.sessions", "claude.debug_logs",
    "claude.telemetry",     "claude.file_edits", "claude.costs",    "claude.prompts",
    "claude.activity",      "claude.subagents",  "claude.tasks",
};

// The topic with every "." replaced by "_": the table's name outside the database.
std::string sql_table_name(std::string_view topic);

// The CREATE TABLE text of the table named `topic`, or none when no table has that name.
std::optional<std::string> create_table_ddl(std::string_view topic);

}  // namespace tw
