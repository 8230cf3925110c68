#pragma once
// Reading the new complete lines of a session file from a stored offset: the shared part of the
// backfill and the watcher.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "platform/error/error.hpp"
#include "platform/fs/line_reader.hpp"
#include "tidewright/src/config/file_mark.hpp"

namespace tw {

struct LineRead {
  std::uint64_t start = 0;  // where reading began (0 when the stored offset could not be used)
  std::uint64_t end = 0;    // just past the last complete line
  bool read = false;        // false when there was nothing new
  // Set when the file is not the one the offset was stored for ("was rewritten"): it was read from its
  // start.
  std::optional<std::string_view> restarted;
  // Set when it is that file but now has other device and inode numbers than its stored mark: the
  // marks kept for it must take them.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> new_identity;
  std::optional<FileMark> mark;  // the file's mark at `end`, when something was read
  bool more = false;             // reading stopped at its line limit: lines may follow `end`
};

// No limit on the lines one read hands out.
inline constexpr std::uint64_t kWholeRest = ~std::uint64_t{0};

// Opens `path` and hands every complete line after `offset` (line feed included) to `on_line` with
// the offset at which it starts. A file smaller than `offset`, or one that no longer matches the
// `known` mark stored with the offset, is read from its start. A line that is not valid UTF-8 is
// skipped with a warning naming the file, its bytes counted. An error when the file cannot be opened,
// measured, positioned or read, or is not a regular file. After `max_lines` lines (skipped ones
// included) reading stops (`more`); a next read goes on from `end`. With `FinalLine::Take` (a file no
// longer being written) the bytes after the last line feed are handed out as the last line.
plat::Result<LineRead> read_new_lines(const std::filesystem::path& path, std::uint64_t offset,
                                      const std::function<void(std::string_view line, std::uint64_t at)>& on_line,
                                      const FileMark* known = nullptr, std::uint64_t max_lines = kWholeRest,
                                      plat::FinalLine final_line = plat::FinalLine::Wait);

// `read_new_lines` for a reader that parses every line whole with simdjson, which refuses text that is
// not UTF-8: lines reach `on_line` unchecked and where they lie, each followed by at least
// `simdjson::SIMDJSON_PADDING` readable bytes. A line for which `on_line` returns false (it could not
// use it) and that is not valid UTF-8 gets the same warning as in `read_new_lines`; `on_line` must
// return false, having done nothing with it, for every line that is not valid UTF-8.
plat::Result<LineRead> read_new_json_lines(
    const std::filesystem::path& path, std::uint64_t offset,
    const std::function<bool(simdjson::padded_string_view line, std::uint64_t at)>& on_line,
    const FileMark* known = nullptr, std::uint64_t max_lines = kWholeRest,
    plat::FinalLine final_line = plat::FinalLine::Wait);

// Hands the complete lines that end at or before `end` to `on_line`, from the start of the file:
// how a reader that resumes at a stored offset learns what the earlier lines said.
plat::Status read_lines_before(const std::filesystem::path& path, std::uint64_t end,
                               const std::function<void(std::string_view line)>& on_line);

// `line` without surrounding white space (space, tab, carriage return, line feed, ...).
std::string_view trim_line(std::string_view line);

}  // namespace tw
