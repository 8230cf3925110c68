/*
 * Recency lives in a list and lookup in a map of list iterators, which stay valid when splice
 * moves a node, so neither a hit nor an eviction searches the list.
 */
#include "quarrix/src/store/block_cache.hpp"

namespace quarrix {

std::optional<OwnedBytes> BlockCache::get(std::uint64_t key) {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void BlockCache::put(std::uint64_t key, OwnedBytes block) {
  // Without this return, a zero capacity would reach order_.back() on an empty list.
  if (capacity_ == 0) return;
  if (auto it = map_.find(key); it != map_.end()) {
    it->second->second = std::move(block);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (map_.size() >= capacity_) {
    // The map entry goes first, since its key is read from the node that pop_back destroys.
    map_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(key, std::move(block));
  map_[key] = order_.begin();
}

}  // namespace quarrix
