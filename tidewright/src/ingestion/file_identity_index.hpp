#pragma once
// Finding a tracked session file again under another path. A file moved or renamed, alone or with its
// folder (a Codex session moved into archived_sessions among them), is the file that was read, not a
// new one: its entries in the state are found by the device and inode of its stored mark, or, when its
// old path is gone and the inode is another (a copy to another file system), by the fingerprint of its
// first bytes. Either way the bytes before its stored offset must still be the ones read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tidewright/src/config/backfill_state.hpp"

namespace tw {

class FileIdentityIndex {
 public:
  FileIdentityIndex() = default;
  // Indexes the marks `state` keeps under the topics whose files move.
  explicit FileIdentityIndex(const BackfillState& state);

  // `mark` was stored for `key`.
  void note(const std::string& key, const FileMark& mark);
  // `key` is no longer tracked.
  void erase(const std::string& key);

  // The key of the tracked file that `path` now is: one whose stored path no longer names that file
  // and whose bytes before its stored offset are unchanged. Nothing when there is none, or when `path`
  // cannot be read.
  std::optional<std::string> find_moved(const BackfillState& state, const std::filesystem::path& path) const;

 private:
  using Inode = std::pair<std::uint64_t, std::uint64_t>;
  struct InodeHash {
    std::size_t operator()(const Inode& i) const { return std::hash<std::uint64_t>{}(i.first * 0x9e3779b97f4a7c15ULL ^ i.second); }
  };
  struct Noted {
    Inode inode;
    std::string head;  // "<length>:<fingerprint>", empty when the head is not indexed
  };
  std::unordered_map<std::string, Noted> by_key_;
  std::unordered_map<Inode, std::string, InodeHash> by_inode_;
  std::unordered_map<std::string, std::set<std::string>> by_head_;
};

// The topics under which line files that may move keep their marks.
inline constexpr std::string_view kMovableTopics[] = {"claude.conversations", "claude.subagents", "codex.sessions"};

}  // namespace tw
