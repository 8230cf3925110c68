#pragma once
// state.json: how far every session file has been read and sent, per topic, and where each Codex
// session file can be resumed. Guarded between processes by state.lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/fs/file_lock.hpp"
#include "tidewright/src/config/codex_resume_state.hpp"
#include "tidewright/src/config/file_entries.hpp"
#include "tidewright/src/config/file_mark.hpp"
#include "tidewright/src/config/gone_files.hpp"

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

// Saved as a snapshot, state.json, and a journal beside it, state.journal: a save appends one line per
// file whose entries changed since the last save (all of that file's entries, or none once it is
// dropped) and syncs it; once the journal would outgrow the state (and a floor), the state is
// written whole again through state.json.tmp and a rename, and the journal started anew. The
// journal's first line names the snapshot it continues by a hash of its text, so a journal left by
// a crash between the two is ignored; a journal line cut short by a crash is not applied.
//
// A file that is gone leaves the topics, and its marked entries are kept as a gone file under an id
// (written as `gone_files`, one line each, with the resume points of gone Codex files as
// `gone_codex_files`, both only when there are any): see gone_files.hpp. A path is either tracked or
// has a gone file, never both.
struct BackfillState {
  std::unordered_map<std::string, TopicState> topics;
  std::unordered_map<std::string, CodexResumeState> codex_files;
  // A journal of up to this many bytes is appended to whatever the size of the snapshot.
  static constexpr std::uint64_t kJournalFloorBytes = 64u << 10;
  // The largest state.json, and state.journal, read.
  static constexpr std::size_t kStateFileLimit = std::size_t{256} << 20;

  // The default state when the file cannot be examined; an error naming the file when it is not a
  // regular file of at most `kStateFileLimit` bytes or cannot be read or parsed. The journal that
  // continues the file is applied (a journal that is not such a file is not).
  static plat::Result<BackfillState> load(const std::filesystem::path& path);
  static plat::Result<BackfillState> parse(std::string_view text);
  // Saves what changed since the last load or save from `path`: appended to its journal, or the
  // whole state written again.
  plat::Status save(const std::filesystem::path& path);
  std::string to_json() const;
  // Bytes the last save wrote.
  std::uint64_t last_save_bytes() const { return last_save_bytes_; }
  // Changes made so far are not saved by this value (another copy saves them).
  void forget_changes() { changed_.clear(); }
  // Gone files kept longer than their time are forgotten (each save does this too); returns their ids.
  std::vector<std::string> expire_gone_files(std::int64_t now);

  std::uint64_t file_offset(const std::string& topic, const std::string& file) const;
  // The file's mark, when one was stored with its offset.
  const FileMark* file_mark(const std::string& topic, const std::string& file) const;
  // Stores the offset; with a mark, that mark replaces the stored one, without, the stored one is dropped.
  void set_file_offset(const std::string& topic, const std::string& file, std::uint64_t offset,
                       const FileMark* mark = nullptr);
  // The file now has this device and inode: its marks say so from now on (the bytes they fingerprint
  // are the same).
  void set_file_identity(const std::string& file, std::uint64_t device, std::uint64_t inode);
  // The file's offsets, marks and Codex resume point, under every topic, now belong to `to` (whose
  // own entries they replace): the same file found under another path, or, `from` being a gone
  // file's id, a gone file come back.
  void move_file(const std::string& from, const std::string& to);
  // The file is gone: it leaves the topics, and its marked entries are kept as a gone file that went
  // at `now` (seconds since the epoch). Returns the ids of the gone files forgotten to make room.
  std::vector<std::string> set_file_gone(const std::string& file, std::int64_t now);
  // The gone file that was at `file`, if one is kept.
  const GoneFile* gone_file(const std::string& file) const { return gone_.find(gone_file_id(file)); }
  // Keeps `gone` under `id` (as the journal holds it); returns the ids of the gone files forgotten to
  // make room.
  std::vector<std::string> keep_gone_file(const std::string& id, GoneFile gone);
  // Forgets the file's entries (its gone file stays); `file` being a gone file's id, its record.
  void drop_file(const std::string& file);
  // Whether the file has an entry under any topic or a Codex resume point.
  bool tracks(const std::string& file) const;
  void set_codex_file(const std::string& file, CodexResumeState resume);
  const GoneFiles& gone_files() const { return gone_; }

  using FileEntries = tw::FileEntries;
  // Everything the state keeps for the tracked file (nothing for a gone one).
  FileEntries file_entries(const std::string& file) const;
  void replace_file(const std::string& file, FileEntries entries);

 private:
  // Applies the journal beside `path` when it continues `snapshot`, the text this state was read from.
  void replay_journal(const std::filesystem::path& path, std::string_view snapshot);
  plat::Status compact(const std::filesystem::path& path);
  // Offsets and Codex resume points kept (gone files not counted).
  std::uint64_t entries() const;
  // Records that `files` were forgotten (for the journal); returns them.
  std::vector<std::string> note_forgotten(std::vector<std::string> files);
  // Forgets the gone file that was at `file`: a file is at that path now.
  void forget_gone_file(const std::string& file);
  // How large the journal may grow before the state is written whole again.
  std::uint64_t journal_limit() const;

  struct Journal {
    std::filesystem::path path;  // the state file whose journal this is; empty: none to append to
    std::uint64_t bytes = 0;
    std::uint64_t snapshot_bytes = 0;
    std::uint64_t snapshot_entries = 0;
    std::uint64_t snapshot_gone = 0;
    bool whole = false;  // it holds only complete lines, so appending to it is safe
  };
  Journal journal_;
  GoneFiles gone_;
  std::set<std::string> changed_;  // files whose entries changed since the last save
  std::uint64_t last_save_bytes_ = 0;
};

// Now, as gone files count their time: seconds since the epoch.
std::int64_t seconds_since_epoch();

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

// The journal beside the state file: its extension replaced by "journal".
std::filesystem::path state_journal_path(const std::filesystem::path& state_path);

// The lock file beside the state file: its extension replaced by "lock".
std::filesystem::path state_lock_path(const std::filesystem::path& state_path);

extern const char* const kStateLockHeldMessage;

// Backfill form: the lock, nothing when another process holds it, or an error.
plat::Result<std::optional<StateLock>> open_state_lock(const std::filesystem::path& state_path);

// Watcher form: the lock, or an error (a held lock is the held-lock message).
plat::Result<StateLock> open_state_lock_or_fail(const std::filesystem::path& state_path);

}  // namespace tw
