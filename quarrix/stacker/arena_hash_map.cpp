#include "quarrix/stacker/arena_hash_map.hpp"

#include <bit>
#include <cstring>

namespace quarrix::stacker {

SharedArenaHashMap::SharedArenaHashMap(std::size_t capacity) {
  const std::size_t slots = capacity == 0 ? 1 : std::bit_floor(capacity);
  table_.assign(slots, Slot{});
  mask_ = slots - 1;
}

std::pair<std::size_t, Addr> SharedArenaHashMap::probe(const MemoryArena& arena, KeyBytes key,
                                                       std::uint32_t hash) const {
  // Inserts find an empty slot (the table doubles at half); a lookup in a full one-slot table stops
  // after one round.
  std::size_t i = (std::size_t{hash} + 1) & mask_;
  for (std::size_t step = 0; step < table_.size(); ++step, i = (i + 1) & mask_) {
    const Slot& slot = table_[i];
    if (slot.addr == kNullAddr) return {i, kNullAddr};
    if (slot.hash != hash) continue;
    const std::uint16_t len = arena.read<std::uint16_t>(slot.addr);
    if (len != key.size()) continue;
    if (len == 0 || std::memcmp(arena.bytes(slot.addr) + 2, key.data(), len) == 0) {
      return {i, slot.addr + 2 + Addr{len}};
    }
  }
  return {table_.size(), kNullAddr};
}

void SharedArenaHashMap::resize() {
  const std::size_t slots = std::max<std::size_t>(table_.size() * 2, 8);
  std::vector<Slot> old = std::move(table_);
  table_.assign(slots, Slot{});
  mask_ = slots - 1;
  for (const Slot& slot : old) {
    if (slot.addr == kNullAddr) continue;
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
