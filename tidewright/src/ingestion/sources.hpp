#pragma once
// Which files carry session data, under which source topic each is read, and how the files are found.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// The source topics the backfill walks, in order.
inline constexpr std::array<std::string_view, 10> BACKFILL_TOPICS = {
    "claude.conversations", "claude.debug_logs", "claude.telemetry", "claude.file_edits", "claude.tasks",
    "claude.costs",         "claude.activity",   "claude.prompts",   "codex.sessions",    "codex.prompts",
};

// Offsets of subagent transcripts read whole by the backfill live under this topic.
inline constexpr std::string_view kSubagentOffsetTopic = "claude.subagents";

// The folders under the Codex root whose rollout files are read: `sessions` (by date) and
// `archived_sessions`, where Codex moves finished sessions.
std::array<std::filesystem::path, 2> codex_session_dirs(const std::filesystem::path& codex_root);

// The Codex rollout files on disk, in both folders.
std::vector<std::filesystem::path> codex_rollout_files(const std::filesystem::path& codex_root);

// "codex.prompts" → "claude.prompts", "codex.sessions" → "claude.conversations", others unchanged.
std::string table_topic_for(std::string_view topic);

// The canonical absolute form of `path` when it can be resolved, else `path` unchanged.
std::filesystem::path canonical_or_given(const std::filesystem::path& path);

// The nearest ancestor directory whose parent is named "projects", else the file's own directory,
// as text; empty for a path without a parent.
std::string project_path_from_session_path(const std::filesystem::path& file);

// True when any component of the path is exactly "subagents".
bool is_subagent_path(const std::filesystem::path& file);

// The name of the directory two levels above a subagent transcript, or "unknown".
std::string subagent_parent_session_id(const std::filesystem::path& file);

// The files under `dir` whose names match `file_pattern` ("*" within one name), directly in `dir`
// or, with `recursive`, at any depth (the directory itself included). A missing directory yields
// nothing; unreadable entries are skipped.
std::vector<std::filesystem::path> glob_files(const std::filesystem::path& dir, std::string_view file_pattern,
                                              bool recursive);

// True when `name` matches `pattern`, where "*" stands for any run of characters and "?" for one.
bool name_matches(std::string_view name, std::string_view pattern);

// The regular files in each sub-directory of `dir` (two levels, no deeper), in listing order.
std::vector<std::filesystem::path> list_file_history(const std::filesystem::path& dir);

// Whether the file a key names is gone: nothing is at its path (a path that cannot be examined for
// another reason is not taken as gone).
bool is_gone(const std::string& key);

// The key under which a file's offset is stored: its path as text, invalid sequences replaced.
std::string file_key(const std::filesystem::path& path);

}  // namespace tw
