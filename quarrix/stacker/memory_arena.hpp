#pragma once
// The indexing arena: fixed 1 MiB zero-filled pages addressed by 32-bit addresses
// (page number << 20 | offset). Allocation bumps a counter in the last page; nothing is freed before
// the arena, so an address stays valid for the arena's life.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace quarrix::stacker {

using Addr = std::uint32_t;
inline constexpr Addr kNullAddr = 0xFFFFFFFF;
inline constexpr std::size_t kPageSize = std::size_t{1} << 20;
inline constexpr std::size_t kMaxPages = 4096;

class MemoryArena {
 public:
  MemoryArena();
  MemoryArena(MemoryArena&&) noexcept = default;
  MemoryArena& operator=(MemoryArena&&) noexcept = default;

  // The address of `len` fresh zeroed bytes (len at most one page). A 4097th page is a fault of the
  // caller's memory budget: throws std::length_error("assertion failed: page_id < 4096").
  Addr allocate(std::size_t len);
  // A new last page whose first `len` bytes are taken; answers its address.
  Addr add_page(std::size_t len);

  std::size_t num_pages() const { return pages_.size(); }
  // What the segment writers count against their budget: pages * 1 MiB.
  std::size_t mem_usage() const { return pages_.size() * kPageSize; }

  // `len` bytes at `addr`; the range must lie inside what was allocated there.
  std::uint8_t* bytes(Addr addr) { return pages_[addr >> 20].data + (addr & 0xFFFFF); }
  const std::uint8_t* bytes(Addr addr) const { return pages_[addr >> 20].data + (addr & 0xFFFFF); }

  template <typename T>
  T read(Addr addr) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, bytes(addr), sizeof(T));
    return value;
  }
  template <typename T>
  void write(Addr addr, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(bytes(addr), &value, sizeof(T));
  }

 private:
  // Pages come two at a time from 2 MiB-aligned anonymous mappings (zeroed by the system, eligible for
  // huge pages), so a growing arena takes few page faults.
  struct UnmapChunk {
    void operator()(std::uint8_t* p) const noexcept;
  };
  struct Page {
    std::uint8_t* data = nullptr;
    std::size_t used = 0;
  };
  std::vector<std::unique_ptr<std::uint8_t, UnmapChunk>> chunks_;
  std::vector<Page> pages_;
};

}  // namespace quarrix::stacker
