#pragma once
// Which files are Codex rollout files, and the session id their names carry.

#include <filesystem>
#include <string>

namespace tw {

// A rollout file: a UTF-8 file name of at least 8 bytes beginning with "rollout-" whose extension
// (after the last dot) is exactly "jsonl".
bool is_codex_rollout_file(const std::filesystem::path& path);

// The file stem, or its last 36 bytes when it is longer than 35 (moved forward to the next character
// boundary should that cut fall inside a character); empty when there is no UTF-8 stem.
std::string codex_session_id_from_path(const std::filesystem::path& path);

}  // namespace tw
