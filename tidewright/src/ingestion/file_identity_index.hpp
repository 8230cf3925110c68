#pragma once
// Finding the entries a session file takes over when it is met at a path that has none: a file is
// known by what it holds, not by where it lives. A tracked file moved or renamed, alone or with its
// folder, to the same or another file system (a Codex session moved into archived_sessions among
// them), and a gone file that came back (see config/gone_files.hpp), is the file that was read, not a
// new one. Candidates are found fast by the device and inode of their stored marks, by the
// fingerprint of their first bytes (up to a KiB), and, for a gone file, by its old path; the bytes
// before the stored offset decide.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tidewright/src/config/backfill_state.hpp"

namespace tw {

class FileIdentityIndex {
 public:
  FileIdentityIndex() = default;
  // Indexes the marks `state` keeps for the tracked files of the topics whose files move, and for
  // every gone file.
  explicit FileIdentityIndex(const BackfillState& state);

  // `mark` was stored for `key`.
  void note(const std::string& key, const FileMark& mark);
  // Indexes what `state` keeps for `key` now (after it moved, came back or changed its device).
  void note_file(const BackfillState& state, const std::string& key);
  // `key` is no longer tracked.
  void erase(const std::string& key);
  // The tracked file `path` is gone (`state` keeps it as a gone file now, or nothing when it kept no
  // mark): it is looked for under its gone file's id, no longer under its path.
  void note_gone(const BackfillState& state, const std::string& path);

  // The key whose entries the file at `path` (which has none) takes over, when its first bytes and
  // the bytes before that key's stored offset are the ones read: a gone file's id, whatever its old
  // path (`path` itself among them), or a tracked file that is no longer at its stored path (neither
  // as the same file nor as the same bytes: then `path` would be a copy). Nothing when there is
  // none, or when `path` cannot be read.
  std::optional<std::string> find_moved(const BackfillState& state, const std::filesystem::path& path) const;

 private:
  using Inode = std::pair<std::uint64_t, std::uint64_t>;
  struct InodeHash {
    std::size_t operator()(const Inode& i) const { return std::hash<std::uint64_t>{}(i.first * 0x9e3779b97f4a7c15ULL ^ i.second); }
  };
  struct Noted {
    Inode inode;
    std::uint64_t head_length = 0;  // 0: the head is not indexed
    std::string head;               // "<length>:<fingerprint>"
  };
  std::unordered_map<std::string, Noted> by_key_;
  std::unordered_map<Inode, std::string, InodeHash> by_inode_;
  std::unordered_map<std::string, std::set<std::string>> by_head_;
  // How many indexed heads have each length: a file read only in part of its first KiB is looked for
  // by the fingerprint of as many first bytes.
  std::map<std::uint64_t, std::size_t> head_lengths_;
};

// The topics under which line files that may move keep their marks.
inline constexpr std::string_view kMovableTopics[] = {"claude.conversations", "claude.subagents", "codex.sessions"};

// Whether the file at `path` still holds the bytes that `state` keeps a mark of for the tracked file
// `key` (under any topic); true when it keeps none, or when `path` cannot be read.
bool holds_marked_bytes(const BackfillState& state, const std::string& key, const std::filesystem::path& path);

// Logs that the file at `to` takes over the entries of `from` (a tracked file that moved, or a gone
// file that came back), before `state` changes.
void log_adoption(const std::string& from, const std::string& to, const BackfillState& state);

// Offers each of `paths` (files met at once, as a folder's listing) to `adopt`, which gives the key
// whose entries the path took over, if any. A listed path freed that way is offered again: another
// file may have moved into it, and its own turn may have passed while it was still taken.
void adopt_moved_files(const std::vector<std::filesystem::path>& paths,
                       const std::function<std::optional<std::string>(const std::filesystem::path&)>& adopt);

}  // namespace tw
