#include "quarrix/stacker/memory_arena.hpp"

#include <stdexcept>

namespace quarrix::stacker {

MemoryArena::MemoryArena() {
  pages_.reserve(1);
  add_page(0);
}

Addr MemoryArena::allocate(std::size_t len) {
  if (len > kPageSize) throw std::length_error("arena allocation larger than a page");
  Page& last = pages_.back();
  if (last.used + len <= kPageSize) {
    const Addr addr = static_cast<Addr>(((pages_.size() - 1) << 20) | last.used);
    last.used += len;
    return addr;
  }
  return add_page(len);
}

Addr MemoryArena::add_page(std::size_t len) {
  const std::size_t page_id = pages_.size();
  if (page_id >= kMaxPages) throw std::length_error("assertion failed: page_id < 4096");
  // Value-initialised: zero-filled.
  pages_.push_back(Page{std::make_unique<std::uint8_t[]>(kPageSize), len});
  return static_cast<Addr>(page_id << 20);
}

}  // namespace quarrix::stacker
