/*
 * Checks that block locations survive being fitted to straight lines and bit-packed. The helpers
 * build contiguous blocks from sizes and key counts, write and reopen them, and keep the raw
 * bytes, which some tests read at fixed offsets or damage before opening again. Damage may show up
 * at open or only at the lookup, and both are expected to give an empty answer instead of a wrong
 * location.
 */
#include "quarrix/sstable/block_address_table.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace quarrix::sstable {
namespace {

struct Written {
  BlockAddressTable table;
  std::vector<std::uint8_t> meta, packed;
};

Written write_all(const std::vector<BlockLocation>& blocks) {
  BlockAddressTableWriter writer;
  for (const auto& b : blocks) EXPECT_TRUE(writer.write(b));
  // Writes out the last group, which may hold fewer than 128 blocks.
  EXPECT_TRUE(writer.flush_block());
  Written w;
  w.meta = writer.meta_bytes();
  w.packed = writer.packed_bytes();
  w.table = *BlockAddressTable::open(OwnedBytes(w.meta), OwnedBytes(w.packed));
  return w;
}

// Blocks following each other, with the given byte sizes and key counts.
std::vector<BlockLocation> blocks_of(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sizes_and_keys) {
  std::vector<BlockLocation> blocks;
  std::uint64_t at = 0, ordinal = 0;
  for (auto [size, keys] : sizes_and_keys) {
    // Each block starts where the last one ended: {100, 7} twice gives {0, 100, 0} and {100, 200,
    // 7}.
    blocks.push_back({at, at + size, ordinal});
    at += size;
    ordinal += keys;
  }
  return blocks;
}

// The counts sit around the group size: 129 blocks round up to (129 + 127) / 128 = 2 groups and
// 300 to 3. The location one past the last block must be refused.
TEST(BlockAddressTable, GroupsOf128) {
  for (std::size_t n : {1u, 2u, 128u, 129u, 300u}) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes(n, {4000, 100});
    const auto blocks = blocks_of(sizes);
    const auto w = write_all(blocks);
    EXPECT_EQ(w.table.num_groups(), (n + 127) / 128) << n;
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(w.table.block_meta(i), blocks[i]) << n << " block " << i;
    EXPECT_FALSE(w.table.block_meta(n)) << n;
  }
  // 129 blocks: the second group has count 1 (stored 0) and packs only its end.
  const auto w = write_all(blocks_of(std::vector<std::pair<std::uint64_t, std::uint64_t>>(129, {4000, 100})));
  std::uint16_t count_minus_one;
  // Each group has 36 bytes of metadata with its count at offset 34, so the second group's count
  // is at byte 70.
  std::memcpy(&count_minus_one, w.meta.data() + 36 + 34, 2);
  EXPECT_EQ(count_minus_one, 0);
  std::memcpy(&count_minus_one, w.meta.data() + 34, 2);
  EXPECT_EQ(count_minus_one, 127);
}

TEST(BlockAddressTable, EvenBlocksPackAtWidthOne) {
  // Equal sizes and key counts: deviation 0, so widths 1 and every packed value 2^0 = 1.
  const auto w = write_all(blocks_of({{100, 7}, {100, 7}, {100, 7}}));
  ASSERT_EQ(w.meta.size(), 36u);
  std::uint32_t start_slope, ordinal_slope;
  std::memcpy(&start_slope, w.meta.data() + 24, 4);
  std::memcpy(&ordinal_slope, w.meta.data() + 28, 4);
  EXPECT_EQ(start_slope, 100u);
  EXPECT_EQ(ordinal_slope, 7u);
  EXPECT_EQ(w.meta[32], 1);  // ordinal width
  EXPECT_EQ(w.meta[33], 1);  // start width
  // start 1, ordinal 1, start 1, ordinal 1, end 1: five one-bits.
  EXPECT_EQ(w.packed, (std::vector<std::uint8_t>{0x1F}));
}

TEST(BlockAddressTable, RandomLayoutsAndOrdinalSearch) {
  std::mt19937_64 rng(4);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes;
  // Every fiftieth block may hold up to 100000 keys, so the ordinals can stray far from a straight
  // line.
  for (int i = 0; i < 700; ++i) sizes.push_back({1 + rng() % 9000, 1 + rng() % (i % 50 == 0 ? 100000 : 300)});
  const auto blocks = blocks_of(sizes);
  const auto w = write_all(blocks);
  for (std::size_t i = 0; i < blocks.size(); ++i) ASSERT_EQ(w.table.block_meta(i), blocks[i]) << i;
  for (int probe = 0; probe < 3000; ++probe) {
    // Ordinals up to 499 beyond the last block's first one are probed too; the last block answers
    // those.
    const std::uint64_t ordinal = rng() % (blocks.back().first_ordinal + 500);
    std::size_t expected = 0;
    while (expected + 1 < blocks.size() && blocks[expected + 1].first_ordinal <= ordinal) ++expected;
    const auto found = w.table.binary_search_ord(ordinal);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->first, expected) << ordinal;
    ASSERT_EQ(found->second, blocks[expected]);
  }
  // A group's first ordinal answers that group's first block.
  EXPECT_EQ(w.table.binary_search_ord(blocks[256].first_ordinal)->first, 256u);
}

TEST(BlockAddressTable, DeviationsTooWideForTheReaderAreRefusedByTheWriter) {
  // Block sizes 1, 2^57, 1: the fitted line misses by about 2^56, which would need width 58.
  BlockAddressTableWriter writer;
  const std::uint64_t big = std::uint64_t{1} << 57;
  // Three blocks do not fill a group, so the writes succeed and the refusal comes from
  // flush_block.
  ASSERT_TRUE(writer.write({0, 1, 0}));
  ASSERT_TRUE(writer.write({1, 1 + big, 1}));
  ASSERT_TRUE(writer.write({1 + big, 2 + big, 2}));
  auto status = writer.flush_block();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), IoErrorKind::InvalidInput);
}

TEST(BlockAddressTable, DamagedMetadataGivesNothing) {
  const auto w = write_all(blocks_of(std::vector<std::pair<std::uint64_t, std::uint64_t>>(5, {10, 2})));
  // One byte short of a 36-byte group, so open itself fails.
  EXPECT_FALSE(BlockAddressTable::open(OwnedBytes(std::vector<std::uint8_t>(35)), OwnedBytes()));
  EXPECT_FALSE(BlockAddressTable().binary_search_ord(0));
  for (std::size_t byte : {32u, 33u}) {  // widths 0 and 57
    for (std::uint8_t width : {0, 57, 255}) {
      auto meta = w.meta;
      meta[byte] = width;
      const auto table = *BlockAddressTable::open(OwnedBytes(meta), OwnedBytes(w.packed));
      // Open accepts the bad width; the lookups find it.
      EXPECT_FALSE(table.block_meta(1));
      EXPECT_FALSE(table.binary_search_ord(3));
    }
  }
  // Packed bytes cut short, and a group offset past them.
  const auto truncated = *BlockAddressTable::open(OwnedBytes(w.meta), OwnedBytes(std::vector<std::uint8_t>{1}));
  // Five even blocks pack to 4 x 2 + 1 = 9 bits, and the lost ninth is the end of block 4.
  EXPECT_FALSE(truncated.block_meta(4));
  auto meta = w.meta;
  meta[0] = 200;
  EXPECT_FALSE(BlockAddressTable::open(OwnedBytes(meta), OwnedBytes(w.packed))->block_meta(2));
}

}  // namespace
}  // namespace quarrix::sstable
