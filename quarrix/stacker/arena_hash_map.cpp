/*
 * Sizes the slot table and doubles it, keeping the slot count a power of two so that mask_ can
 * wrap indexes. Growth moves only slots; entries stay at their arena addresses, so no arena is
 * needed.
 */
#include "quarrix/stacker/arena_hash_map.hpp"

#include <bit>
#include <cstring>

namespace quarrix::stacker {

SharedArenaHashMap::SharedArenaHashMap(std::size_t capacity) {
  const std::size_t slots = capacity == 0 ? 1 : std::bit_floor(capacity);
  table_.assign(slots, Slot{});
  mask_ = slots - 1;
}

void SharedArenaHashMap::resize() {
  const std::size_t slots = std::max<std::size_t>(table_.size() * 2, 8);
  std::vector<Slot> old = std::move(table_);
  table_.assign(slots, Slot{});
  mask_ = slots - 1;
  for (const Slot& slot : old) {
    if (slot.addr == kNullAddr) continue;
    // Must start at the same slot as probe(), or keys stored earlier would no longer be found.
    std::size_t i = (std::size_t{slot.hash} + 1) & mask_;
    while (table_[i].addr != kNullAddr) i = (i + 1) & mask_;
    table_[i] = slot;
  }
}

IoError SharedArenaHashMap::key_too_long(std::size_t len) {
  return IoError(IoErrorKind::InvalidInput, "key of " + std::to_string(len) +
                                                " bytes is longer than the 65535 bytes an indexing key can hold");
}

}  // namespace quarrix::stacker
