#include "quarrix/stacker/exp_unrolled_linked_list.hpp"

#include <gtest/gtest.h>

#include <random>

namespace quarrix::stacker {
namespace {

using ByteVec = std::vector<std::uint8_t>;

ByteVec read_all(const ExpUnrolledLinkedList& list, const MemoryArena& arena) {
  ByteVec out;
  list.read_to_end(arena, out);
  return out;
}

TEST(ExpUnrolledLinkedList, BlocksDoubleFromEightBytes) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  EXPECT_TRUE(read_all(list, arena).empty());
  const ByteVec eight{1, 2, 3, 4, 5, 6, 7, 8};
  list.extend(arena, eight);
  EXPECT_EQ(list.block_num, 3u);
  EXPECT_EQ(list.remaining_cap, 0u);
  EXPECT_EQ(read_all(list, arena), eight);
  list.extend(arena, ByteVec{9});
  EXPECT_EQ(list.block_num, 4u);
  EXPECT_EQ(list.remaining_cap, 15u);
  EXPECT_EQ(read_all(list, arena), (ByteVec{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(ExpUnrolledLinkedList, InterleavedListsInOneArenaReadBackInOrder) {
  std::mt19937 rng(9);
  MemoryArena arena;
  std::vector<ExpUnrolledLinkedList> lists(5);
  std::vector<ByteVec> expected(5);
  // Enough to pass the 32 KiB block size and to spill over pages.
  for (int round = 0; round < 3000; ++round) {
    const std::size_t i = rng() % lists.size();
    ByteVec chunk(rng() % 1500);
    for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
    lists[i].extend(arena, chunk);
    expected[i].insert(expected[i].end(), chunk.begin(), chunk.end());
  }
  EXPECT_GT(arena.num_pages(), 1u);
  for (std::size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(read_all(lists[i], arena), expected[i]) << i;
}

TEST(ExpUnrolledLinkedList, ExtendingAStateInAnArenaMatchesExtendingAValue) {
  // States stored at odd addresses of their own arena, as the term table keeps them after each key.
  std::mt19937 rng(4);
  MemoryArena states;
  MemoryArena in_place_data;
  MemoryArena value_data;
  std::vector<Addr> at;
  std::vector<ExpUnrolledLinkedList> values(4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    at.push_back(states.allocate(3 + sizeof(ExpUnrolledLinkedList)) + 3);
    states.write(at.back(), ExpUnrolledLinkedList{});
  }
  for (int round = 0; round < 4000; ++round) {
    const std::size_t i = rng() % values.size();
    ByteVec chunk(rng() % 8 == 0 ? rng() % 1500 : rng() % 6);
    for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
    ExpUnrolledLinkedList::extend_in_place(states, at[i], in_place_data, chunk);
    values[i].extend(value_data, chunk);
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto state = states.read<ExpUnrolledLinkedList>(at[i]);
    EXPECT_EQ(state.block_num, values[i].block_num) << i;
    EXPECT_EQ(state.head, values[i].head) << i;
    EXPECT_EQ(state.tail, values[i].tail) << i;
    EXPECT_EQ(state.remaining_cap, values[i].remaining_cap) << i;
    EXPECT_EQ(read_all(state, in_place_data), read_all(values[i], value_data)) << i;
  }
}

TEST(ExpUnrolledLinkedList, InconsistentStateIsReported) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  list.extend(arena, ByteVec{1, 2});
  list.remaining_cap = 9;
  try {
    read_all(list, arena);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "ExpUnrolledLinkedList metadata corruption detected: remaining_cap (9) > block_size (8). This "
              "indicates a serious bug, please report! (block_num=3, head=0, tail=2)");
  }
}

}  // namespace
}  // namespace quarrix::stacker
