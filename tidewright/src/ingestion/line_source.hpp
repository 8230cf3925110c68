#pragma once
// Reading the new complete lines of a session file from a stored offset: the shared part of the
// backfill and the watcher.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/error/error.hpp"

namespace tw {

struct LineRead {
  std::uint64_t start = 0;  // where reading began (0 when the file had shrunk below the offset)
  std::uint64_t end = 0;    // just past the last complete line
  bool read = false;        // false when there was nothing new
};

// Opens `path` and hands every complete line after `offset` (line feed included) to `on_line` with
// the offset at which it starts. A file smaller than `offset` was replaced or truncated and is read
// from its start. A line that is not valid UTF-8 is skipped with a warning naming the file, its bytes
// counted. An error when the file cannot be opened, measured, positioned or read.
plat::Result<LineRead> read_new_lines(const std::filesystem::path& path, std::uint64_t offset,
                                      const std::function<void(std::string_view line, std::uint64_t at)>& on_line);

// `line` without surrounding white space (space, tab, carriage return, line feed, ...).
std::string_view trim_line(std::string_view line);

}  // namespace tw
