#pragma once
// Everything state.json keeps for one file: its offset under each topic (with the file's mark at that
// offset, when one was taken) and its Codex resume point.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tidewright/src/config/codex_resume_state.hpp"
#include "tidewright/src/config/file_mark.hpp"

namespace tw {

struct FileEntries {
  struct Offset {
    std::string topic;
    std::uint64_t offset = 0;
    std::optional<FileMark> mark;

    bool operator==(const Offset&) const = default;
  };
  std::vector<Offset> offsets;
  std::optional<CodexResumeState> codex;

  bool operator==(const FileEntries&) const = default;
};

}  // namespace tw
