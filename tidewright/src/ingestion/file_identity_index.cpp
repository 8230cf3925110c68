#include "tidewright/src/ingestion/file_identity_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <deque>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/fs/line_reader.hpp"
#include "platform/text/fnv1a.hpp"
#include "tidewright/src/ingestion/file_marks.hpp"
#include "tidewright/src/ingestion/sources.hpp"

namespace tw {

namespace {

std::string head_key(std::uint64_t length, const std::string& fingerprint) {
  return fmt::format("{}:{}", length, fingerprint);
}

struct StoredMark {
  std::uint64_t offset = 0;
  FileMark mark;
  bool gone = false;
};

// The offset and mark that `key` was stored with: a tracked file's under the first movable topic that
// has both, a gone file's first.
std::optional<StoredMark> stored_mark(const BackfillState& state, const std::string& key) {
  for (std::string_view topic : kMovableTopics) {
    const std::string name(topic);
    if (const FileMark* mark = state.file_mark(name, key)) return StoredMark{state.file_offset(name, key), *mark, false};
  }
  if (const GoneFile* gone = state.gone_files().find(key)) {
    for (const auto& o : gone->entries.offsets) {
      if (o.mark) return StoredMark{o.offset, *o.mark, true};
    }
  }
  return std::nullopt;
}

// Whether the bytes of the file open in `reader` before `offset` are the ones `mark` fingerprints.
bool holds_read_bytes(const plat::LineReader& reader, std::uint64_t offset, const FileMark& mark) {
  auto size = reader.size();
  if (!size) return false;
  auto reason = restart_reason(reader, *size, offset, &mark);
  return reason && !*reason;
}

// Whether the tracked file `key` is still at its stored path: its bytes are (as the same file or a
// copy; its inode says nothing, as a new file may have taken the number over). A path that cannot
// be examined is taken as still holding it.
bool still_at_path(const std::string& key, const StoredMark& stored) {
  struct stat st {};
  if (::stat(key.c_str(), &st) != 0) return !(errno == ENOENT || errno == ENOTDIR);
  auto reader = plat::LineReader::open(key);
  return !reader || holds_read_bytes(*reader, stored.offset, stored.mark);
}

}  // namespace

FileIdentityIndex::FileIdentityIndex(const BackfillState& state) {
  for (std::string_view topic : kMovableTopics) {
    auto t = state.topics.find(std::string(topic));
    if (t == state.topics.end()) continue;
    for (const auto& [key, mark] : t->second.file_marks) note(key, mark);
  }
  for (const auto& [key, gone] : state.gone_files().all()) note_file(state, key);
}

void FileIdentityIndex::note(const std::string& key, const FileMark& mark) {
  const bool indexed = mark.head_length > 0 && mark.head_length <= kFingerprintBytes && !mark.head.empty();
  Noted noted{{mark.device, mark.inode}, indexed ? mark.head_length : 0, head_key(mark.head_length, mark.head)};
  auto it = by_key_.find(key);
  if (it != by_key_.end()) {
    if (it->second.inode == noted.inode && it->second.head == noted.head) return;
    erase(key);
  }
  if (noted.inode != Inode{0, 0}) by_inode_[noted.inode] = key;  // gone files keep none
  if (noted.head_length > 0) {
    by_head_[noted.head].insert(key);
    ++head_lengths_[noted.head_length];
  }
  by_key_.emplace(key, std::move(noted));
}

void FileIdentityIndex::note_file(const BackfillState& state, const std::string& key) {
  if (auto stored = stored_mark(state, key)) note(key, stored->mark);
}

void FileIdentityIndex::note_gone(const BackfillState& state, const std::string& path) {
  erase(path);
  note_file(state, gone_file_id(path));
}

void FileIdentityIndex::erase(const std::string& key) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return;
  if (auto i = by_inode_.find(it->second.inode); i != by_inode_.end() && i->second == key) by_inode_.erase(i);
  if (it->second.head_length > 0) {
    if (auto h = by_head_.find(it->second.head); h != by_head_.end()) {
      h->second.erase(key);
      if (h->second.empty()) by_head_.erase(h);
    }
    if (auto l = head_lengths_.find(it->second.head_length); l != head_lengths_.end() && --l->second == 0) {
      head_lengths_.erase(l);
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
  const std::string own = file_key(path);
  // Whether `path` is the file `key` was stored for.
  const auto is_file_of = [&](const std::string& key) {
    auto stored = stored_mark(state, key);
    if (!stored) return false;
    if (!stored->gone && (key == own || still_at_path(key, *stored))) return false;
    return holds_read_bytes(*reader, stored->offset, stored->mark);
  };
  if (const std::string id = gone_file_id(own); state.gone_files().find(id) != nullptr && is_file_of(id)) return id;
  if (auto i = by_inode_.find(*identity); i != by_inode_.end() && is_file_of(i->second)) return i->second;
  auto head = reader->read_at(0, static_cast<std::size_t>(std::min(*size, kFingerprintBytes)));
  if (!head) return std::nullopt;
  // Every length of first bytes some tracked or gone file was fingerprinted with, this file's size at
  // most, shortest first: each hash goes on from the one before.
  std::uint64_t hash = plat::kFnv1a64Start;
  std::uint64_t hashed = 0;
  for (const auto& [length, count] : head_lengths_) {
    if (length > head->size()) break;
    hash = plat::fnv1a64(std::string_view(*head).substr(hashed, length - hashed), hash);
    hashed = length;
    auto h = by_head_.find(head_key(length, fingerprint_of_hash(hash)));
    if (h == by_head_.end()) continue;
    for (const auto& key : h->second) {
      if (is_file_of(key)) return key;
    }
  }
  return std::nullopt;
}

bool holds_marked_bytes(const BackfillState& state, const std::string& key, const std::filesystem::path& path) {
  for (const auto& [name, t] : state.topics) {
    const FileMark* mark = state.file_mark(name, key);
    if (mark == nullptr) continue;
    auto reader = plat::LineReader::open(path);
    return !reader || holds_read_bytes(*reader, state.file_offset(name, key), *mark);
  }
  return true;
}

void log_adoption(const std::string& from, const std::string& to, const BackfillState& state) {
  const GoneFile* gone = state.gone_files().find(from);
  if (gone == nullptr) {
    spdlog::info("{} moved to {}; reading on from where it was", from, to);
  } else if (gone_file_id(to) == from) {
    spdlog::info("{} came back; reading on from where it was", to);
  } else {
    spdlog::info("{} is a file that was gone, come back; reading on from where it was", to);
  }
}

void adopt_moved_files(const std::vector<std::filesystem::path>& paths,
                       const std::function<std::optional<std::string>(const std::filesystem::path&)>& adopt) {
  std::unordered_map<std::string, std::filesystem::path> listed;
  for (const auto& path : paths) listed.emplace(file_key(path), path);
  std::deque<std::filesystem::path> offered(paths.begin(), paths.end());
  // Each adoption takes one tracked or gone file's entries, so this ends.
  while (!offered.empty()) {
    const std::filesystem::path path = std::move(offered.front());
    offered.pop_front();
    auto from = adopt(path);
    if (!from || *from == file_key(path)) continue;
    if (auto freed = listed.find(*from); freed != listed.end()) offered.push_back(freed->second);
  }
}

}  // namespace tw
