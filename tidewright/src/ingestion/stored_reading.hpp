#pragma once
// Where the reading of a line file goes on, as state.json keeps it: the backfill and the watcher
// look it up the same way, so that each continues where the other stopped.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tidewright/src/config/backfill_state.hpp"

namespace tw {

struct StoredReading {
  std::uint64_t offset = 0;
  const FileMark* mark = nullptr;  // the file's mark at `offset`, when one was stored
};

// The file's offset and mark under `topic`.
StoredReading stored_reading(const BackfillState& state, std::string_view topic, const std::string& key);

// A Claude Code transcript's lines: its "claude.conversations" entry. A subagent transcript that has
// none, read only by a backfill that stored its reading under "claude.subagents" alone, goes on from
// there: those lines were sent.
StoredReading transcript_reading(const BackfillState& state, const std::filesystem::path& path,
                                 const std::string& key);

}  // namespace tw
