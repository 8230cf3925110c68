#pragma once
// A least-recently-used map from a stored block's start offset to its decompressed bytes, with a fixed
// capacity in blocks. Not synchronised: the store reader guards it.
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "quarrix/ownedbytes/owned_bytes.hpp"

namespace quarrix {

class BlockCache {
 public:
  explicit BlockCache(std::size_t capacity) : capacity_(capacity) {}

  // The block, marked most recently used.
  std::optional<OwnedBytes> get(std::uint64_t key);
  // Replaces a present key; otherwise evicts the least recently used entry when full, then inserts.
  void put(std::uint64_t key, OwnedBytes block);
  std::size_t len() const { return map_.size(); }

 private:
  using Entry = std::pair<std::uint64_t, OwnedBytes>;
  std::size_t capacity_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> map_;
};

}  // namespace quarrix
