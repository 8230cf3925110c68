#include "quarrix/stacker/memory_arena.hpp"

#include <cstdlib>
#include <new>
#include <stdexcept>

namespace quarrix::stacker {

MemoryArena::MemoryArena() {
  pages_.reserve(1);
  add_page(0);
}

void MemoryArena::FreePage::operator()(std::uint8_t* p) const noexcept { std::free(p); }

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
  auto* data = static_cast<std::uint8_t*>(std::calloc(kPageSize, 1));
  if (data == nullptr) throw std::bad_alloc();
  pages_.push_back(Page{std::unique_ptr<std::uint8_t[], FreePage>(data), len});
  return static_cast<Addr>(page_id << 20);
}

}  // namespace quarrix::stacker
