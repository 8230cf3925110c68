#pragma once
// The one-time reading of every session file already on disk, source topic by source topic, from the
// offsets stored in state.json, into the per-table buffers of the sink.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "platform/fs/line_reader.hpp"
#include "tidewright/src/config/backfill_state.hpp"
#include "tidewright/src/config/config.hpp"
#include "tidewright/src/ingestion/backfill_stats.hpp"
#include "tidewright/src/ingestion/batch_sender.hpp"
#include "tidewright/src/ingestion/file_identity_index.hpp"
#include "tidewright/src/ingestion/topic_buffers.hpp"

namespace tw {

class Backfiller {
 public:
  // `persist_state` false: offsets are read from state.json but never written back, and the state
  // lock is not taken (runs whose records do not reach the server: --dry-run and export).
  // `final_line` Take: the files are read as complete (an export, which takes a snapshot of what is
  // on disk), so the bytes after a file's last line feed are read as its last line; otherwise that
  // line waits for its end, as it may still be being written.
  Backfiller(const Config& config, SharedSender sender, bool persist_state = true,
             plat::FinalLine final_line = plat::FinalLine::Wait);

  const BackfillState& state() const { return state_; }

 private:
  friend asio::awaitable<plat::Result<BackfillStats>> run_backfill(Backfiller& b, std::optional<std::string> topic,
                                                                   bool force);
  struct Run;

  std::filesystem::path claude_root_;
  std::filesystem::path codex_root_;
  std::filesystem::path state_path_;
  std::string user_id_;
  bool persist_state_;
  plat::FinalLine final_line_;
  TopicBuffers buffers_;
  BackfillState state_;
  FileIdentityIndex identities_;  // of the files `state_` tracks, to find those that moved
  // A file's new offset, with its mark for line files, stored once its topic was delivered.
  struct PendingOffset {
    std::uint64_t offset = 0;
    std::optional<FileMark> mark;
  };
  std::map<std::pair<std::string, std::string>, PendingOffset> pending_offsets_;
  std::map<std::string, CodexResumeState> pending_codex_states_;
};

// Runs one backfill. An error only when it cannot run at all (lock, preflight).
asio::awaitable<plat::Result<BackfillStats>> run_backfill(Backfiller& backfiller, std::optional<std::string> topic,
                                                          bool force);

}  // namespace tw
