/*
 * Hands out arena addresses by bumping the last page's counter, adding a page when a request does
 * not fit. Pages are halves of mapped chunks, which chunks_ owns and unmaps.
 */
#include "quarrix/stacker/memory_arena.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <stdexcept>

namespace quarrix::stacker {

MemoryArena::MemoryArena() {
  pages_.reserve(1);
  // Page 0 exists from the start because allocate() reads pages_.back().
  add_page(0);
}

namespace {

constexpr std::size_t kChunkSize = 2 * kPageSize;

// A zeroed 2 MiB mapping aligned to 2 MiB.
std::uint8_t* map_chunk() {
  void* raw = ::mmap(nullptr, 2 * kChunkSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  // Mapping twice the size guarantees an aligned chunk inside: a start at 3 MiB gives 4 MiB, and
  // the parts from 3 to 4 and from 6 to 7 MiB are unmapped.
  const std::uintptr_t aligned = (start + kChunkSize - 1) & ~(std::uintptr_t{kChunkSize} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + 2 * kChunkSize;
  if (end > aligned + kChunkSize) ::munmap(reinterpret_cast<void*>(aligned + kChunkSize), end - aligned - kChunkSize);
  auto* chunk = reinterpret_cast<std::uint8_t*>(aligned);
  (void)::madvise(chunk, kChunkSize, MADV_HUGEPAGE);  // a hint; without huge pages the chunk works the same
  return chunk;
}

}  // namespace

void MemoryArena::UnmapChunk::operator()(std::uint8_t* p) const noexcept { ::munmap(p, kChunkSize); }

Addr MemoryArena::allocate(std::size_t len) {
  if (len > kPageSize) throw std::length_error("arena allocation larger than a page");
  Page& last = pages_.back();
  // An allocation cannot span pages, so a remainder that is too short stays unused.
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
  // Even page numbers map a new chunk; odd ones take its second half.
  if (page_id % 2 == 0) chunks_.emplace_back(map_chunk());
  pages_.push_back(Page{chunks_.back().get() + (page_id % 2) * kPageSize, len});
  return static_cast<Addr>(page_id << 20);
}

}  // namespace quarrix::stacker
