#pragma once
// An append-only byte list made of arena blocks that double in size (8, 16, ... 32768 bytes, then
// 32768 each), each followed by 4 bytes for the address of the next block. The state is a small
// trivially copyable value kept inside its owner's map value.

#include <cstddef>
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
    *this = extended(*this, arena, bytes);
  }
  // extend() on a state stored at `state` in `state_arena`, changing in place only the fields an
  // append within the current block changes (no copy of the whole state goes through memory).
  static void extend_in_place(MemoryArena& state_arena, Addr state, MemoryArena& arena,
                              std::span<const std::uint8_t> bytes);
  // `list` with `bytes` appended through new blocks. Taking and answering the state by value lets the
  // callers keep it in registers (a state in memory, written in parts and then copied whole, stalls
  // the processor on every append).
  static ExpUnrolledLinkedList extended(ExpUnrolledLinkedList list, MemoryArena& arena,
                                        std::span<const std::uint8_t> bytes);
  // Appends the whole content to `out`. Inconsistent state is a fault (std::logic_error).
  void read_to_end(const MemoryArena& arena, std::vector<std::uint8_t>& out) const;
};

inline void ExpUnrolledLinkedList::extend_in_place(MemoryArena& state_arena, Addr state, MemoryArena& arena,
                                                   std::span<const std::uint8_t> bytes) {
  constexpr Addr kTail = offsetof(ExpUnrolledLinkedList, tail);
  constexpr Addr kRemaining = offsetof(ExpUnrolledLinkedList, remaining_cap);
  const auto remaining = state_arena.read<std::uint16_t>(state + kRemaining);
  if (bytes.size() <= remaining) {
    const Addr tail = state_arena.read<Addr>(state + kTail);
    std::uint8_t* out = arena.bytes(tail);
    for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = bytes[i];
    state_arena.write<Addr>(state + kTail, tail + static_cast<Addr>(bytes.size()));
    state_arena.write<std::uint16_t>(state + kRemaining, static_cast<std::uint16_t>(remaining - bytes.size()));
    return;
  }
  state_arena.write(state, extended(state_arena.read<ExpUnrolledLinkedList>(state), arena, bytes));
}

}  // namespace quarrix::stacker
