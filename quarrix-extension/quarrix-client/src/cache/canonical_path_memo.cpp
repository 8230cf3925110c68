#include "quarrix-extension/quarrix-client/src/cache/canonical_path_memo.hpp"

#include <sys/stat.h>

#include <optional>

#include "platform/text/utf8.hpp"
#include "quarrix-extension/quarrix-client/src/cache/index_location.hpp"

namespace quarrix::client {
namespace {

struct FileId {
  unsigned long long device;
  unsigned long long inode;
  bool operator==(const FileId&) const = default;
};

// Device and inode of the file `path` names (links followed); nothing when it cannot be reached.
std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

}  // namespace

Result<std::string> CanonicalPathMemo::canonical(std::string_view location) {
  // Relative locations depend on the working folder, and remote ones need no resolving.
  if (location.empty() || location.front() != '/' || location.find('\0') != std::string_view::npos ||
      is_s3_location(location) || !plat::is_valid_utf8(location)) {
    return canonical_index_path(location);
  }
  const std::string key(location);
  if (auto known = map_.find(key)) {
    const auto now = file_id(key);
    const FileId remembered{known->device, known->inode};
    if (now && *now == remembered && file_id(known->canonical) == remembered) return std::move(known->canonical);
  }
  auto resolved = canonical_index_path(location);
  if (!resolved) return resolved;
  // Remembered only when both names agree now; a change in between is resolved again next time.
  const auto id = file_id(key);
  if (id && file_id(*resolved) == id) {
    if (map_.size() >= capacity_) map_.clear();
    map_.insert_or_assign(key, Entry{*resolved, id->device, id->inode});
  }
  return resolved;
}

CanonicalPathMemo& canonical_path_memo_global() {
  // Leaked on purpose, like the index cache it serves.
  static auto* memo = new CanonicalPathMemo();
  return *memo;
}

}  // namespace quarrix::client
