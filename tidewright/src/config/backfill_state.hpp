#pragma once
// state.json: how far every session file has been read and sent, per topic, and where each Codex
// session file can be resumed. Guarded between processes by state.lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/error/error.hpp"
#include "platform/fs/file_lock.hpp"
#include "tidewright/src/config/codex_resume_state.hpp"
#include "tidewright/src/config/file_mark.hpp"

namespace tw {

struct TopicState {
  bool backfill_complete = false;
  // "YYYY-MM-DDTHH:MM:SS[.fff]" without zone, kept in the form it is written.
  std::optional<std::string> backfill_completed_at;
  std::unordered_map<std::string, std::uint64_t> file_offsets;
  // Written as `file_identities`, after the offsets. A reader that does not know the member skips it;
  // an offset without a mark is read on from as it is.
  std::unordered_map<std::string, FileMark> file_marks;
};

struct BackfillState {
  std::unordered_map<std::string, TopicState> topics;
  std::unordered_map<std::string, CodexResumeState> codex_files;

  // The default state when the file cannot be examined; an error when it cannot be read or parsed.
  static plat::Result<BackfillState> load(const std::filesystem::path& path);
  static plat::Result<BackfillState> parse(std::string_view text);
  // Writes through state.json.tmp and a rename over the state file.
  plat::Status save(const std::filesystem::path& path) const;
  std::string to_json() const;

  std::uint64_t file_offset(const std::string& topic, const std::string& file) const;
  // The file's mark, when one was stored with its offset.
  const FileMark* file_mark(const std::string& topic, const std::string& file) const;
  // Stores the offset; with a mark, that mark replaces the stored one, without, the stored one is dropped.
  void set_file_offset(const std::string& topic, const std::string& file, std::uint64_t offset,
                       const FileMark* mark = nullptr);
};

// How the backfill and the watcher load the state: a file that cannot be read or parsed is moved
// aside (to "<state>.unreadable-<seconds since the epoch>") so that its offsets are never replaced
// without a trace, and work goes on from the default state.
struct WriterStateLoad {
  BackfillState state;
  std::optional<plat::Error> error;              // why the file was not used
  std::optional<std::filesystem::path> moved_to;  // where it was moved
};
WriterStateLoad load_state_for_writer(const std::filesystem::path& path);

// The held state lock; dropping it releases the lock.
using StateLock = plat::FileLock;

// The lock file beside the state file: its extension replaced by "lock".
std::filesystem::path state_lock_path(const std::filesystem::path& state_path);

extern const char* const kStateLockHeldMessage;

// Backfill form: the lock, nothing when another process holds it, or an error.
plat::Result<std::optional<StateLock>> open_state_lock(const std::filesystem::path& state_path);

// Watcher form: the lock, or an error (a held lock is the held-lock message).
plat::Result<StateLock> open_state_lock_or_fail(const std::filesystem::path& state_path);

}  // namespace tw
