/*
 * Builds indexes from generated checkpoints, reopens the bytes and compares lookups and listings
 * with the input. Hand-written byte strings cover damaged layer tables; in these VInts the high
 * bit marks the last byte, so 0x82 is 2.
 */
#include "quarrix/src/store/skip_index.hpp"

#include <gtest/gtest.h>

#include "quarrix/common/vint.hpp"

namespace quarrix {
namespace {

// Ranges cover 1, 2, 3, 1, ... documents and 100, 101, ... bytes, each starting where the previous
// one ends.
std::vector<Checkpoint> contiguous(std::size_t n) {
  std::vector<Checkpoint> out;
  std::uint32_t doc = 0;
  std::uint64_t byte = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Checkpoint c{doc, doc + 1 + static_cast<std::uint32_t>(i % 3), byte, byte + 100 + i};
    out.push_back(c);
    doc = c.doc_end;
    byte = c.byte_end;
  }
  return out;
}

SkipIndex build(const std::vector<Checkpoint>& cps, std::vector<std::uint8_t>* raw = nullptr) {
  SkipIndexBuilder builder;
  for (const auto& c : cps) builder.insert(c);
  std::vector<std::uint8_t> bytes;
  builder.write(bytes);
  if (raw) *raw = bytes;
  auto index = SkipIndex::open(OwnedBytes(bytes));
  EXPECT_TRUE(index);
  return *index;
}

TEST(SkipIndex, EmptyIndexIsOneByte) {
  std::vector<std::uint8_t> raw;
  SkipIndex index = build({}, &raw);
  // Only the layer count is written: a zero with its end bit set.
  EXPECT_EQ(raw, (std::vector<std::uint8_t>{0x80}));
  EXPECT_EQ(index.num_layers(), 0U);
  EXPECT_FALSE(index.seek(0));
}

TEST(SkipIndex, NineBlocksMakeTwoLayers) {
  const auto cps = contiguous(9);
  std::vector<std::uint8_t> raw;
  SkipIndex index = build(cps, &raw);
  ASSERT_EQ(index.num_layers(), 2U);
  // Layer table: 2 layers, layer 1 (listed first) is one block of 2 checkpoints.
  std::span<const std::uint8_t> cursor(raw);
  EXPECT_EQ(*vint_read_u64(cursor), 2U);
  // The first eight checkpoints fill one block and the ninth is flushed alone by write, hence two
  // summaries.
  const std::uint64_t layer1_end = *vint_read_u64(cursor);
  (void)*vint_read_u64(cursor);
  auto layer1 = cursor.first(layer1_end);
  auto block = read_checkpoint_block(layer1);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->size(), 2U);
  EXPECT_TRUE(layer1.empty());
  EXPECT_EQ(index.block_checkpoints(), cps);
}

TEST(SkipIndex, SeekFindsEveryDocumentAcrossLayers) {
  // The sizes lie around 8 and 64, where a block fills and a layer is added; 600 gives layers of
  // 600, 75, 10 and 2 checkpoints.
  for (std::size_t n : {1U, 7U, 8U, 9U, 64U, 65U, 600U}) {
    const auto cps = contiguous(n);
    SkipIndex index = build(cps);
    EXPECT_EQ(index.block_checkpoints(), cps) << n;
    for (const auto& c : cps) {
      for (std::uint32_t d = c.doc_start; d < c.doc_end; ++d) ASSERT_EQ(index.seek(d), c) << n << " doc " << d;
    }
    // The last doc_end is exclusive, so it is the first id not held.
    EXPECT_FALSE(index.seek(cps.back().doc_end)) << n;
  }
}

TEST(SkipIndex, CorruptLayerTablesAreRefused) {
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},                        // no layer count
      {0x01},                    // layer count VInt runs off
      {0x82, 0x83},              // two layers, one end offset
      {0x82, 0x83, 0x81, 0, 0, 0},  // descending end offsets
      {0x81, 0x90, 0, 0},        // end beyond the bytes
  };
  for (const auto& bytes : cases) {
    EXPECT_FALSE(SkipIndex::open(OwnedBytes(bytes))) << ::testing::PrintToString(bytes);
  }
  // A layer whose checkpoint blocks are garbage holds nothing rather than failing hard.
  auto garbage = SkipIndex::open(OwnedBytes(std::vector<std::uint8_t>{0x81, 0x82, 0x80, 0x05}));
  // The table is sound, one layer of two bytes, so open succeeds; the damage shows only when seek
  // reads the block.
  ASSERT_TRUE(garbage);
  EXPECT_FALSE(garbage->seek(0));
}

}  // namespace
}  // namespace quarrix
