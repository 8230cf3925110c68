/*
 * Appends bytes to a chain of arena blocks and reads them back. Appending fills the current block,
 * then links a new one; reading walks the links from head and rebuilds each block's size from its
 * number, so both sides must share block_size(). Calls on one list must pass the same arena.
 */
#include "quarrix/stacker/exp_unrolled_linked_list.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quarrix::stacker {

namespace {

// Block numbers start at 3 (8 bytes), since block_num is 2 before the first append; from 15 on the
// size stays 32768, which still fits the 16-bit remaining_cap.
constexpr std::uint32_t block_size(std::uint32_t block_num) { return 1u << std::min<std::uint32_t>(block_num, 15); }

}  // namespace

ExpUnrolledLinkedList ExpUnrolledLinkedList::extended(ExpUnrolledLinkedList list, MemoryArena& arena,
                                                      std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (list.remaining_cap == 0) {
      if (list.block_num == 0xFFFFFFFF) {
        throw std::length_error("ExpUnrolledLinkedList block count overflow - exceeded 4 billion blocks");
      }
      ++list.block_num;
      const std::uint32_t size = block_size(list.block_num);
      const Addr block = arena.allocate(size + 4);
      if (list.head == kNullAddr) {
        list.head = block;
      } else {
        // A full block leaves tail just past its data, on the 4 bytes set aside for the link.
        arena.write<Addr>(list.tail, block);
      }
      list.tail = block;
      list.remaining_cap = static_cast<std::uint16_t>(size);
    }
    const std::size_t n = std::min<std::size_t>(list.remaining_cap, bytes.size());
    std::memcpy(arena.bytes(list.tail), bytes.data(), n);
    list.tail += static_cast<Addr>(n);
    list.remaining_cap = static_cast<std::uint16_t>(list.remaining_cap - n);
    bytes = bytes.subspan(n);
  }
  return list;
}

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena, std::vector<std::uint8_t>& out) const {
  if (head == kNullAddr) return;
  const std::uint32_t last_size = block_size(block_num);
  // A larger remaining_cap would make the unsigned subtraction at the end wrap.
  if (remaining_cap > last_size) {
    throw std::logic_error("ExpUnrolledLinkedList metadata corruption detected: remaining_cap (" +
                           std::to_string(remaining_cap) + ") > block_size (" + std::to_string(last_size) +
                           "). This indicates a serious bug, please report! (block_num=" + std::to_string(block_num) +
                           ", head=" + std::to_string(head) + ", tail=" + std::to_string(tail) + ")");
  }
  Addr addr = head;
  for (std::uint32_t k = 3; k < block_num; ++k) {
    const std::uint32_t size = block_size(k);
    const std::uint8_t* data = arena.bytes(addr);
    out.insert(out.end(), data, data + size);
    addr = arena.read<Addr>(addr + size);
  }
  // After ten bytes, block 3 holds 8 and block 4 holds 2 with 14 left, so 16 - 14 = 2 are copied
  // here.
  const std::uint8_t* data = arena.bytes(addr);
  out.insert(out.end(), data, data + (last_size - remaining_cap));
}

}  // namespace quarrix::stacker
