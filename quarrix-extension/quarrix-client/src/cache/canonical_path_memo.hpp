#pragma once
// Canonical paths of recently opened local locations, so that a search of an index already in the
// index cache does not resolve every component of its path again. A remembered path is used only while
// the location and the remembered canonical path still name the same file (same device and inode, one
// stat of each); otherwise, or for a relative or "s3://" location, the path is resolved afresh. A
// symbolic link that points elsewhere, or a folder removed and made again, is therefore seen at the
// next call. (Two paths naming the same file through a bind mount or a hard link may keep the earlier
// canonical path: the same bytes either way.)

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/concurrent/sharded_map.hpp"
#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix::client {

class CanonicalPathMemo {
 public:
  // Beyond `capacity` remembered locations, the memo starts again empty.
  explicit CanonicalPathMemo(std::size_t capacity = 4096) : capacity_(capacity) {}
  CanonicalPathMemo(const CanonicalPathMemo&) = delete;
  CanonicalPathMemo& operator=(const CanonicalPathMemo&) = delete;

  // What canonical_index_path(location) gives now, with the same errors.
  Result<std::string> canonical(std::string_view location);

  std::size_t size() const { return map_.size(); }

 private:
  struct Entry {
    std::string canonical;
    unsigned long long device = 0;
    unsigned long long inode = 0;
  };
  plat::ShardedMap<std::string, Entry> map_;
  std::size_t capacity_;
};

// The memo used by open_cached_index; made at the first call and never destroyed.
CanonicalPathMemo& canonical_path_memo_global();

}  // namespace quarrix::client
