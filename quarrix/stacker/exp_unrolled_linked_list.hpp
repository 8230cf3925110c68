#pragma once
// An append-only byte list made of arena blocks that double in size (8, 16, ... 32768 bytes, then
// 32768 each), each followed by 4 bytes for the address of the next block. The state is a small
// trivially copyable value kept inside its owner's map value.

#include <cstdint>
#include <span>
#include <vector>

#include "quarrix/stacker/memory_arena.hpp"

namespace quarrix::stacker {

struct ExpUnrolledLinkedList {
  std::uint32_t block_num = 2;  // the counter of the block taken last
  Addr head = kNullAddr;
  Addr tail = kNullAddr;  // the next write position
  std::uint16_t remaining_cap = 0;  // bytes left in the current block

  bool empty() const { return head == kNullAddr; }

  void extend(MemoryArena& arena, std::span<const std::uint8_t> bytes) {
    // Most writes are a few bytes that fit the current block.
    if (bytes.size() <= remaining_cap) {
      std::uint8_t* out = arena.bytes(tail);
      for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = bytes[i];
      tail += static_cast<Addr>(bytes.size());
      remaining_cap = static_cast<std::uint16_t>(remaining_cap - bytes.size());
      return;
    }
    extend_slow(arena, bytes);
  }
  void extend_slow(MemoryArena& arena, std::span<const std::uint8_t> bytes);
  // Appends the whole content to `out`. Inconsistent state is a fault (std::logic_error).
  void read_to_end(const MemoryArena& arena, std::vector<std::uint8_t>& out) const;
};

}  // namespace quarrix::stacker
