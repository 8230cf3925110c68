#pragma once
// The file watcher: follows Claude Code session transcripts, Codex rollout files and the Codex prompt
// history while the agent runs, and sends what they gain into the record channel.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/async/bounded_channel.hpp"
#include "tidewright/src/config/backfill_state.hpp"
#include "tidewright/src/config/config.hpp"
#include "tidewright/src/ingestion/delivery_ledger.hpp"
#include "tidewright/src/ingestion/file_identity_index.hpp"
#include "tidewright/src/ingestion/line_source.hpp"
#include "tidewright/src/ingestion/record_channel.hpp"
#include "tidewright/src/ingestion/seen_set.hpp"
#include "tidewright/src/ingestion/stored_reading.hpp"
#include "tidewright/src/parser/codex_session_parser.hpp"
#include "tidewright/src/parser/transcript_reader.hpp"

namespace tw {

// Paths of changed files, from the notifier's thread to the watcher. Closing it is the stop request.
using PathQueue = plat::BoundedChannel<std::filesystem::path>;
inline constexpr std::size_t kPathQueueCapacity = 1024;

class FileWatcher {
 public:
  // `persist_state` false: offsets are followed in memory only, never written (dry runs).
  FileWatcher(const Config& config, bool persist_state = true);

  // Takes the lock, watches, and handles changed files until `paths` is closed. An error only when it
  // cannot start. Records go into `records`, each counted in `ledger`.
  asio::awaitable<plat::Status> run(std::shared_ptr<PathQueue> paths, std::shared_ptr<RecordChannel> records,
                                    std::shared_ptr<DeliveryLedger> ledger);

  // After the consumer has finished: stores the offsets whose records were all delivered and saves
  // the state when it changed. Then releases the state lock. The save's error when it failed.
  plat::Status settle();

  // The file handlers. A path that may be a tracked file moved there, or a gone file come back, was
  // offered to `adopt_moves` first (with the other paths met at once).
  asio::awaitable<plat::Status> process_claude_session_file(const std::filesystem::path& path);
  asio::awaitable<plat::Status> process_codex_session_file(const std::filesystem::path& path);
  asio::awaitable<plat::Status> process_codex_history_file(const std::filesystem::path& path);
  asio::awaitable<plat::Status> route(const std::filesystem::path& path);

 private:
  struct CodexFile {
    std::optional<CodexSessionParser> parser;
    std::uint64_t read_offset = 0;
    std::optional<FileMark> end_mark;  // the file's mark at `read_offset`, once read in this run
  };
  // A new offset (and Codex resume point) that becomes durable once the records sent before it are.
  struct PendingOffset {
    std::uint64_t records_end;
    std::string topic;
    std::string key;
    std::uint64_t offset;
    std::optional<FileMark> mark;
    std::optional<CodexResumeState> codex;
  };
  enum class Sent { All, ChannelClosed };

  // The transcript's context, made when first needed; a transcript first read at `resume_at` > 0
  // learns what its earlier lines said (pending tool uses, session facts) first.
  TranscriptContext& context_for(const std::filesystem::path& path, std::uint64_t resume_at);
  // Reads what tracked files gained while the agent was not running.
  asio::awaitable<void> catch_up();
  // Sends the records that were not sent yet; `origin` is the key of the file they were read from.
  asio::awaitable<Sent> send_records(std::vector<SessionRecord> records, bool codex, const std::string& origin);
  void note_offset(std::string topic, std::string key, std::uint64_t offset, std::optional<FileMark> mark,
                   std::optional<CodexResumeState> codex = std::nullopt);
  // The line file's new lines from its stored reading (from its start, its keys in the seen set
  // forgotten, when it is no longer the file that reading was stored for), each to `on_line`.
  plat::Result<LineRead> read_line_file(const std::filesystem::path& path, const StoredReading& stored,
                                        const std::function<void(std::string_view, std::uint64_t)>& on_line);
  // Moves delivered offsets into the durable state; true when it changed.
  bool apply_delivered();
  // The name under which the seen set keeps the keys read from the file `key`: it stays with the
  // file when the file moves.
  const std::string& origin(const std::string& key);
  // When `path` has no reading of its own and is a tracked file that moved there, or a gone file
  // that came back, that file's readings (durable, in progress and in memory) become the path's. The
  // key they were kept under, if any.
  std::optional<std::string> adopt_if_moved(const std::filesystem::path& path, const std::string& key);
  // Offers each of `paths` to `adopt_if_moved` before any of them is read.
  void adopt_moves(const std::vector<std::filesystem::path>& paths);
  // The file `key` now has this device and inode (see LineRead::new_identity).
  void take_identity(const std::string& key, const std::optional<std::pair<std::uint64_t, std::uint64_t>>& identity);
  // The file `key` is gone: its readings are kept as a gone file and what is held in memory for it is
  // forgotten. While offsets of it wait for delivery, it is looked at again later.
  void drop_tracking(const std::string& key);
  // Whether `path` waits a moment before it is read (see `arriving_`): a session file first met while
  // watching, or a known one that no longer holds the bytes read.
  bool wait_for_move(const std::filesystem::path& path);
  // The gone files `ids`, forgotten by `reading_` or `durable_` (too many kept, or kept too long),
  // are forgotten by both and by the identity index.
  void forget_gone_files(const std::vector<std::string>& ids);
  // Drops the tracked files at or below each of `paths` that are gone.
  void drop_gone_below(const std::vector<std::filesystem::path>& paths);
  // Drops the gone files whose removal was seen long enough ago for a move to have been matched.
  void sweep_removals();
  // The save's error when it was due and failed (logged with `failure_text`).
  plat::Status save_if_due(bool force, const char* failure_text);

  std::filesystem::path claude_dir_;
  std::filesystem::path codex_dir_;
  std::filesystem::path state_path_;
  std::string user_id_;
  bool persist_state_;
  SeenSet seen_ = SeenSet::with_limit(100000);
  BackfillState reading_;  // how far each file has been read and sent into the channel
  BackfillState durable_;  // how far each file has been delivered: what state.json holds
  std::map<std::filesystem::path, TranscriptContext> contexts_;
  std::map<std::filesystem::path, CodexFile> codex_files_;
  FileIdentityIndex identities_;
  std::map<std::string, std::string> origins_;
  std::uint64_t next_origin_ = 0;
  // Paths seen removed, and when their tracked files that are still gone may be dropped.
  std::map<std::filesystem::path, std::chrono::steady_clock::time_point> removed_;
  // Files first met while watching that have no readings, and known files that no longer hold what
  // was read, and when they are read. A file moved here from another file system arrives as a copy
  // while its old path still holds it, and only then is the old path removed; a file renamed away
  // and replaced by a new one is seen at its old path before its new one: read at once, either would
  // be taken for a new file.
  std::map<std::filesystem::path, std::chrono::steady_clock::time_point> arriving_;
  std::vector<PendingOffset> pending_;
  bool dirty_ = false;
  std::chrono::steady_clock::time_point last_save_;
  std::optional<StateLock> lock_;
  std::shared_ptr<RecordChannel> records_;
  std::shared_ptr<DeliveryLedger> ledger_;
};

}  // namespace tw
