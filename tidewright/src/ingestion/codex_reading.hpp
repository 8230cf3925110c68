#pragma once
// Reading a Codex rollout file turn by turn through its parser.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/error/error.hpp"
#include "platform/fs/line_reader.hpp"
#include "tidewright/src/config/file_mark.hpp"
#include "tidewright/src/parser/codex_session_parser.hpp"

namespace tw {

struct CodexFileRead {
  CodexLinesRead lines;  // records, snapshot, safe and end offsets
  std::uint64_t start = 0;
  bool read = false;  // false when there was nothing new
  // Set, and nothing read, when the file no longer matches the mark stored with `start` (without a
  // mark: when it is shorter than `start`): the caller reads it again from 0 with a fresh parser.
  std::optional<std::string_view> restarted;
  // Set when it is that file but now has other device and inode numbers than `known`.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> new_identity;
  std::optional<FileMark> mark;  // the file's mark at the safe offset, when a turn closed
  // The file's mark at the end offset: what the next read of this run checks the file against.
  std::optional<FileMark> end_mark;
};

// The file's size, or an error when it cannot be examined.
plat::Result<std::uint64_t> codex_file_size(const std::filesystem::path& path);

// Feeds the complete lines after `start` to `parser`, taking a snapshot after each line that closed a
// turn, unless the file is no longer the one read up to `start` (see `restarted`). With
// `FinalLine::Take` (a file no longer being written) the bytes after the last line feed are read as
// its last line, which may close a turn.
plat::Result<CodexFileRead> read_codex_file(const std::filesystem::path& path, std::uint64_t start,
                                            CodexSessionParser& parser, const FileMark* known = nullptr,
                                            plat::FinalLine final_line = plat::FinalLine::Wait);

}  // namespace tw
