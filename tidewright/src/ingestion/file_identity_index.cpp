#include "tidewright/src/ingestion/file_identity_index.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/fs/line_reader.hpp"
#include "tidewright/src/ingestion/file_marks.hpp"

namespace tw {

namespace {

std::string head_key(std::uint64_t length, const std::string& fingerprint) {
  return fmt::format("{}:{}", length, fingerprint);
}

// The offset and mark that `key` was stored with, under the first movable topic that has both.
std::optional<std::pair<std::uint64_t, const FileMark*>> stored_mark(const BackfillState& state, const std::string& key) {
  for (std::string_view topic : kMovableTopics) {
    const std::string name(topic);
    if (const FileMark* mark = state.file_mark(name, key)) return std::make_pair(state.file_offset(name, key), mark);
  }
  return std::nullopt;
}

enum class PathNow { Gone, Same, Other };

// What the stored path names now, compared with the file of `mark`.
PathNow path_now(const std::string& key, const FileMark& mark) {
  struct stat st {};
  if (::stat(key.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? PathNow::Gone : PathNow::Same;
  const bool same = static_cast<std::uint64_t>(st.st_dev) == mark.device && static_cast<std::uint64_t>(st.st_ino) == mark.inode;
  return same ? PathNow::Same : PathNow::Other;
}

}  // namespace

FileIdentityIndex::FileIdentityIndex(const BackfillState& state) {
  for (std::string_view topic : kMovableTopics) {
    auto t = state.topics.find(std::string(topic));
    if (t == state.topics.end()) continue;
    for (const auto& [key, mark] : t->second.file_marks) note(key, mark);
  }
}

void FileIdentityIndex::note(const std::string& key, const FileMark& mark) {
  Noted noted{{mark.device, mark.inode}, mark.head_length == kFingerprintBytes ? head_key(mark.head_length, mark.head) : ""};
  auto it = by_key_.find(key);
  if (it != by_key_.end()) {
    if (it->second.inode == noted.inode && it->second.head == noted.head) return;
    erase(key);
  }
  by_inode_[noted.inode] = key;
  if (!noted.head.empty()) by_head_[noted.head].insert(key);
  by_key_.emplace(key, std::move(noted));
}

void FileIdentityIndex::erase(const std::string& key) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return;
  if (auto i = by_inode_.find(it->second.inode); i != by_inode_.end() && i->second == key) by_inode_.erase(i);
  if (!it->second.head.empty()) {
    if (auto h = by_head_.find(it->second.head); h != by_head_.end()) {
      h->second.erase(key);
      if (h->second.empty()) by_head_.erase(h);
    }
  }
  by_key_.erase(it);
}

std::optional<std::string> FileIdentityIndex::find_moved(const BackfillState& state,
                                                         const std::filesystem::path& path) const {
  auto reader = plat::LineReader::open(path);
  if (!reader) return std::nullopt;
  auto identity = reader->identity();
  auto size = reader->size();
  if (!identity || !size) return std::nullopt;
  const std::string own = path.native();
  // Whether `key` is a file other than `path` that moved here with its read bytes unchanged; with
  // `same_inode` false, its old path must be gone.
  const auto moved_here = [&](const std::string& key, bool same_inode) {
    if (key == own) return false;
    auto stored = stored_mark(state, key);
    if (!stored) return false;
    FileMark mark = *stored->second;
    const PathNow now = path_now(key, mark);
    if (now == PathNow::Same || (!same_inode && now != PathNow::Gone)) return false;
    mark.device = identity->first;
    mark.inode = identity->second;
    auto reason = restart_reason(*reader, *size, stored->first, &mark);
    return reason && !*reason;
  };
  if (auto i = by_inode_.find(*identity); i != by_inode_.end() && moved_here(i->second, true)) return i->second;
  if (*size < kFingerprintBytes) return std::nullopt;
  auto head = reader->read_at(0, kFingerprintBytes);
  if (!head) return std::nullopt;
  auto h = by_head_.find(head_key(kFingerprintBytes, fingerprint(*head)));
  if (h == by_head_.end()) return std::nullopt;
  for (const auto& key : h->second) {
    if (moved_here(key, false)) return key;
  }
  return std::nullopt;
}

}  // namespace tw
