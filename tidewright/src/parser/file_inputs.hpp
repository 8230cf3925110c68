#pragma once
// What the file readers take from paths and file contents: names, modification times and lines.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tidewright/src/parser/session_record.hpp"

namespace tw {

// The last component of `path` as UTF-8 text; none when there is none ("", ".", "..") or it is not
// valid UTF-8.
std::optional<std::string> file_name_text(const std::filesystem::path& path);

// The file name without its last extension (the text before the last dot; a name whose only dot is
// its first character is kept whole); none as for `file_name_text`.
std::optional<std::string> file_stem_text(const std::filesystem::path& path);

// `file_stem_text`, or "unknown".
std::string file_stem_or_unknown(const std::filesystem::path& path);

// The last component of the path's parent folder, or "unknown".
std::string folder_name_or_unknown(const std::filesystem::path& path);

// The file's last-modification time in whole seconds (UTC); 1970-01-01T00:00:00 when its metadata
// cannot be read or the time lies before 1970.
Timestamp file_modified_time(const std::filesystem::path& path);

// Lines separated by line feeds; a carriage return before a line feed is dropped with it; a last
// line without a line feed counts; an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// The largest file `read_utf8_file` reads.
inline constexpr std::size_t kWholeFileLimit = std::size_t{256} << 20;

// The whole file as UTF-8 text; none when it is missing, unreadable, not a regular file (a pipe, a
// device), larger than `kWholeFileLimit` or not valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace tw
