#include "quarrix/stacker/memory_arena.hpp"

#include <gtest/gtest.h>

namespace quarrix::stacker {
namespace {

TEST(MemoryArena, AllocatesFromTheLastPageAndStartsANewOneWhenFull) {
  MemoryArena arena;
  EXPECT_EQ(arena.num_pages(), 1u);
  EXPECT_EQ(arena.allocate(10), 0u);
  EXPECT_EQ(arena.allocate(6), 10u);
  // Exactly the bytes left stay in the page; one more byte starts page 1 at offset 0.
  EXPECT_EQ(arena.allocate(kPageSize - 16), 16u);
  EXPECT_EQ(arena.num_pages(), 1u);
  EXPECT_EQ(arena.allocate(1), 1u << 20);
  EXPECT_EQ(arena.allocate(kPageSize), 2u << 20);
  EXPECT_EQ(arena.allocate(3), (3u << 20));
  EXPECT_EQ(arena.mem_usage(), 4 * kPageSize);
  EXPECT_THROW(arena.allocate(kPageSize + 1), std::length_error);
}

TEST(MemoryArena, FreshBytesAreZeroAndKeepWhatIsWritten) {
  MemoryArena arena;
  const Addr a = arena.allocate(8);
  EXPECT_EQ(arena.read<std::uint64_t>(a), 0u);
  arena.write<std::uint64_t>(a, 0x1122334455667788ull);
  const Addr b = arena.add_page(4);
  arena.write<std::uint32_t>(b, 7);
  EXPECT_EQ(arena.read<std::uint64_t>(a), 0x1122334455667788ull);
  EXPECT_EQ(arena.read<std::uint32_t>(b), 7u);
  EXPECT_EQ(arena.allocate(4), b + 4);
}

}  // namespace
}  // namespace quarrix::stacker
