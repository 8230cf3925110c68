#pragma once
// Reader of Claude Code's file history: each stored version of an edited file is a file named
// "<hash>@v<version>" in the `file-history` folder, version 1 being the first.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tidewright/src/parser/session_record.hpp"

namespace tw {

// The hash and version number of a version file's name; none when the name breaks the rule
// (text before the last "@", then "v", an optional "+", and decimal digits within 64 bits).
struct FileVersionName {
  std::string hash;
  std::uint64_t version = 0;
};
std::optional<FileVersionName> parse_file_version_name(std::string_view name);

// The extension a version file's content suggests (".py", ".js", ".sh", ".rs", ".ts"), judged by its
// first line and, for import lines, by the whole content; none when nothing fits.
std::optional<std::string> sniff_extension(std::string_view content);

// The language of an extension of the table (".rs" Rust, ".py" Python, ".ts" TypeScript,
// ".js" JavaScript, ".sh" Shell).
std::optional<std::string> language_of_extension(std::string_view extension);

// The record of one version file, with the lines it added and removed against the version before it;
// none when the name breaks the rule.
std::optional<SessionRecord::FileEdit> parse_file_edit(const std::filesystem::path& path, std::string_view session_id,
                                                       std::string_view user_id);

}  // namespace tw
