/*
 * Pins the bytes of the table format, so that a change to the writer or codec that alters stored
 * tables fails here. Small tables are compared byte for byte, larger ones through the first
 * block's flag or by walking the block records, and the codec functions are called directly for
 * headers and shortened keys. Compressed blocks are also unpacked by the zstd command, which must
 * be on the path.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/testing/run_process.hpp"
#include "quarrix/sstable/block_codec.hpp"
#include "quarrix/sstable/block_reader.hpp"
#include "quarrix/sstable/leb128.hpp"
#include "sstable_test_util.hpp"

namespace quarrix::sstable {
namespace {

using fixtures::ByteVec;
using fixtures::key_of;

TEST(SSTableFormat, KeyEntryHeaders) {
  struct Case {
    std::size_t keep;
    std::size_t add;
    ByteVec header;
  };
  // Lengths under 16 share one byte, keep in the low four bits and add in the high four; larger
  // ones follow an 0x01 byte as LEB128. 300 is 2 x 128 + 44, so it becomes 0xAC 0x02. A plain 0x01
  // would mean keep 1 and add nothing, which no strictly greater key can produce.
  const Case cases[] = {
      {0, 0, {0x00}},       {0, 3, {0x30}},       {15, 15, {0xFF}},
      {16, 1, {0x01, 16, 1}}, {2, 16, {0x01, 2, 16}}, {0, 300, {0x01, 0, 0xAC, 0x02}},
  };
  for (const auto& c : cases) {
    const ByteVec suffix(c.add, 'x');
    ByteVec out;
    write_key_entry(c.keep, suffix, out);
    ASSERT_EQ(ByteVec(out.begin(), out.begin() + c.header.size()), c.header) << c.keep << "/" << c.add;
    ASSERT_EQ(out.size(), c.header.size() + c.add);
    ByteView cursor(out);
    KeyEntry entry;
    ASSERT_TRUE(*read_key_entry(cursor, entry));
    EXPECT_EQ(entry.keep, c.keep);
    EXPECT_EQ(entry.suffix.size(), c.add);
    EXPECT_TRUE(cursor.empty());
  }
  // LEB128 marks every byte but the last; more than 64 bits does not decode.
  ByteVec leb;
  // Sixty-four one bits fill nine groups of seven plus one bit, hence 0x01 in the tenth byte; 0x02
  // there would be bit 64.
  write_vint_u64(~std::uint64_t{0}, leb);
  EXPECT_EQ(leb, (ByteVec{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  leb.back() = 0x02;
  std::span<const std::uint8_t> cursor(leb);
  EXPECT_FALSE(read_vint_u64(cursor));
}

TEST(SSTableFormat, ShortensBlockKeys) {
  struct Case {
    ByteVec left, right, expected;
  };
  // In the case with q, the keys differ at index 1, the 0xFF bytes cannot be raised, and q becomes
  // r with nothing cut. abc before abd has no byte after the difference and stays.
  const Case cases[] = {
      {{'a', 'b', 'c', 'x', 'y', 'z'}, {'a', 'b', 'd'}, {'a', 'b', 'c', 'y'}},
      {{'a', 'b'}, {'a', 'b', 'c'}, {'a', 'b'}},
      {{'a', 'b', 'c'}, {'a', 'b', 'd'}, {'a', 'b', 'c'}},
      {{'a', 'b', 0xFF, 0xFF, 'q'}, {'a', 'c'}, {'a', 'b', 0xFF, 0xFF, 'r'}},
      {{'a', 'b', 'c', 0xFF, 0xFF}, {'a', 'b', 'd'}, {'a', 'b', 'c', 0xFF, 0xFF}},
      {{'a', 'b', 'c', 'd', 'e', 'f'}, {'a', 'b', 'd'}, {'a', 'b', 'c', 'e'}},
  };
  for (const auto& c : cases) {
    ByteVec left = c.left;
    shorten_block_key(left, c.right);
    EXPECT_EQ(left, c.expected);
  }
  ByteVec equal{'a'};
  EXPECT_THROW(shorten_block_key(equal, ByteVec{'a'}), std::logic_error);
}

TEST(SSTableFormat, EmptyAndSmallTablesByteForByte) {
  const ByteVec empty = fixtures::write_keys({});
  const ByteVec expected_empty{0, 0, 0, 0,                  // end of blocks
                               0, 0, 0, 0, 0, 0, 0, 0,      // no map
                               4, 0, 0, 0, 0, 0, 0, 0,      // index offset
                               0, 0, 0, 0, 0, 0, 0, 0,      // keys
                               3, 0, 0, 0};                 // version
  EXPECT_EQ(empty, expected_empty);

  const ByteVec small = fixtures::write_keys({"", "abc", "abd"});
  // The index offset 16 is 4 length bytes, the flag, 7 bytes of content and the 4-byte marker.
  const ByteVec expected_small{
      8, 0, 0, 0, 0,                                // block_len = 7 + 1, stored
      0x00, 0x30, 'a', 'b', 'c', 0x12, 'd',         // "", "abc", keep 2 + "d"
      0, 0, 0, 0,                                   // end of blocks
      0, 0, 0, 0, 0, 0, 0, 0,                       // no map: a single block
      16, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(small, expected_small);

  ByteVec out;
  VecSink sink(out);
  SSTableWriter ranges(sink, ValueKind::Range);
  // Adjoining ranges share a boundary, so two of them need three offsets. The block length 9 is 4
  // value bytes, 4 key bytes and the flag.
  ASSERT_TRUE(ranges.insert(key_of("a"), ValueRange{10, 12}));
  ASSERT_TRUE(ranges.insert(key_of("b"), ValueRange{12, 20}));
  ASSERT_TRUE(ranges.finish());
  // Value section: 3 offsets as deltas 10, 2, 8; then the keys.
  EXPECT_EQ(ByteVec(out.begin(), out.begin() + 13), (ByteVec{9, 0, 0, 0, 0, 3, 10, 2, 8, 0x10, 'a', 0x10, 'b'}));

  ByteVec gap_out;
  VecSink gap_sink(gap_out);
  SSTableWriter gap(gap_sink, ValueKind::Range);
  ASSERT_TRUE(gap.insert(key_of("a"), ValueRange{10, 12}));
  // The previous range ended at 12, and with one shared offset a start of 13 cannot be stored.
  EXPECT_THROW((void)gap.insert(key_of("b"), ValueRange{13, 14}), std::logic_error);  // a gap within a block
}

TEST(SSTableFormat, KeysOutOfOrderStopTheWriter) {
  ByteVec out;
  VecSink sink(out);
  SSTableWriter writer(sink);
  ASSERT_TRUE(writer.insert("b"));
  try {
    (void)writer.insert("a");
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Keys should be increasing. ([98] > [97])");
  }
  // The refused key did not replace b as the previous key, and an equal key is refused as well.
  EXPECT_THROW((void)writer.insert("b"), std::logic_error);
}

// The flag byte of the first block.
std::uint8_t first_block_flag(const std::string& key) { return fixtures::write_keys({key})[4]; }

TEST(SSTableFormat, CompressesOnlyAbove2048BytesAndOnlyWhenSmaller) {
  // One key of n bytes takes 4 header bytes (0x01, 0, two LEB128 bytes of n) + n.
  EXPECT_EQ(first_block_flag(std::string(2044, 'a')), 0);  // 2048 bytes of content
  EXPECT_EQ(first_block_flag(std::string(2045, 'a')), 1);  // 2049, shrinks
  // 3000 bytes is above the limit, so only the size comparison keeps this block stored.
  std::mt19937 rng(2);
  std::string noise(3000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  EXPECT_EQ(first_block_flag(noise), 0);  // does not shrink
}

TEST(SSTableFormat, CompressedBlocksAreStandardZstdFrames) {
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back("user/" + std::to_string(100000 + i * 7) + "/session");
  const ByteVec table = fixtures::write_keys(keys);
  std::size_t pos = 0, compressed_blocks = 0;
  while (true) {
    std::uint32_t block_len;
    std::memcpy(&block_len, table.data() + pos, 4);
    // The end marker is length 0; a block with content has at least 2.
    if (block_len < 2) break;
    const ByteVec record(table.begin() + pos, table.begin() + pos + 4 + block_len);
    pos += 4 + block_len;
    // pos has already moved on, so a stored block is simply passed over.
    if (record[4] != 1) continue;
    ++compressed_blocks;
    const std::string frame(record.begin() + 5, record.end());
    const auto result = plat::testing::run_process("/bin/sh", {"-c", "exec zstd -d -c -q"}, plat::testing::ProcessOptions{frame, {}, {}});
    ASSERT_EQ(result.status, 0) << result.err;
    BlockReader reader{OwnedBytes(record)};
    ASSERT_TRUE(*reader.read_block());
    EXPECT_EQ(result.out, std::string(reader.block().begin(), reader.block().end()));
  }
  EXPECT_GT(compressed_blocks, 1u);
}

}  // namespace
}  // namespace quarrix::sstable
