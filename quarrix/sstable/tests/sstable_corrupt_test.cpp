// Damaged and truncated tables give error values, never crashes or reads out of bounds (this file
// also runs in a build with AddressSanitizer and UBSan).

#include <gtest/gtest.h>

#include <cstring>

#include "quarrix/sstable/block_reader.hpp"
#include "sstable_test_util.hpp"

namespace quarrix::sstable {
namespace {

using fixtures::ByteVec;

template <typename T>
void put_at(ByteVec& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// Runs every read operation; answers whether any of them reported an error.
bool exercise(const ByteVec& bytes, ValueKind kind) {
  auto dict = fixtures::open_table(bytes, kind);
  if (!dict) return true;
  bool failed = false;
  ByteVec buffer;
  for (const char* probe : {"", "a", "k100", "k2000", "zzz"}) failed |= !(*dict)->term_ord(probe).has_value();
  for (std::uint64_t ord : {0ull, 1ull, 700ull, 5000ull, ~0ull}) failed |= !(*dict)->ord_to_term(ord, buffer).has_value();
  // Many ordinals at once give the same keys and the same first error as lookups one by one.
  const std::vector<std::uint64_t> ordinals = {0, 0, 1, 2, 350, 699, 700, 700, 1400, 3001, 5000, 5999, 6000, 0, ~0ull};
  const auto batch = fixtures::lookups_in_one_pass(**dict, ordinals);
  EXPECT_EQ(batch, fixtures::lookups_one_by_one(**dict, ordinals));
  failed |= !batch.error.empty();
  auto streamer = (*dict)->stream_range(Bound::included("k1"), Bound::unbounded(), 100);
  if (!streamer) return true;
  for (int i = 0; i < 20000; ++i) {
    auto more = streamer->advance();
    if (!more) return true;
    if (!*more) break;
  }
  return failed;
}

ByteVec sample_table(ValueKind kind, std::uint32_t version) {
  std::map<std::string, ValueRange> keys;
  std::uint64_t at = 0;
  for (int i = 0; i < 6000; ++i) {
    keys["k" + std::to_string(100000 + i * 3) + (i % 7 == 0 ? std::string(40, 'x') : "")] = {at, at + 5};
    at += 5;
  }
  return fixtures::write_table(keys, kind, version);
}

TEST(SSTableCorruption, FooterErrors) {
  const ByteVec good = fixtures::write_keys({"a", "b"});
  auto short_table = fixtures::open_table(ByteVec(good.begin(), good.begin() + 19));
  ASSERT_FALSE(short_table);
  EXPECT_EQ(short_table.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(short_table.error().text(), "failed to fill whole buffer");

  ByteVec version = good;
  put_at<std::uint32_t>(version, version.size() - 4, 7);
  auto unsupported = fixtures::open_table(version);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(unsupported.error().text(), "Unsupported sstable version, expected one of [2, 3], found 7");

  ByteVec offset = good;
  put_at<std::uint64_t>(offset, offset.size() - 20, 1000);  // index offset past the table
  ByteVec fst_len = good;
  put_at<std::uint64_t>(fst_len, fst_len.size() - 28, 1u << 20);  // map length past the index
  for (const ByteVec* bad : {&offset, &fst_len}) {
    auto opened = fixtures::open_table(*bad);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(opened.error().text(), "SSTable corruption");
  }
}

TEST(SSTableCorruption, BlockRecordErrors) {
  struct Case {
    ByteVec bytes;
    std::string message;
  };
  const Case cases[] = {
      {{5, 0}, "failed to read block_len"},
      {{9, 0, 0, 0, 0, 1, 2}, "failed to read block content"},
      {{2, 0, 0, 0}, "failed to read block content"},  // a length with no flag byte after it
  };
  for (const auto& c : cases) {
    BlockReader reader{OwnedBytes(c.bytes)};
    auto result = reader.read_block();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(result.error().text(), c.message);
  }
  // A zstd frame claiming 1 GiB of content is refused before anything is allocated.
  const ByteVec frame{0x28, 0xB5, 0x2F, 0xFD, 0xA4, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00};
  ByteVec record{static_cast<std::uint8_t>(frame.size() + 1), 0, 0, 0, 1};
  record.insert(record.end(), frame.begin(), frame.end());
  BlockReader huge{OwnedBytes(record)};
  auto result = huge.read_block();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "SSTable corruption");
  // Garbage in a compressed block is zstd's error.
  ByteVec garbage{8, 0, 0, 0, 1, 0x28, 0xB5, 0x2F, 0xFD, 0, 0, 0};
  BlockReader bad{OwnedBytes(garbage)};
  EXPECT_FALSE(bad.read_block());
}

TEST(SSTableCorruption, ADamagedBlockEndsAStreamWithAnError) {
  const ByteVec good = sample_table(ValueKind::None, 3);
  auto dict = fixtures::open_table(good);
  ASSERT_TRUE(dict);
  const auto block2 = (*dict)->index().block(2);
  ASSERT_TRUE(block2);
  ByteVec bad = good;
  put_at<std::uint32_t>(bad, block2->start, 0x7FFFFFFF);  // block 2's length runs past the data
  auto damaged = fixtures::open_table(bad);
  ASSERT_TRUE(damaged);
  auto streamer = (*damaged)->stream_range(Bound::unbounded(), Bound::unbounded());
  ASSERT_TRUE(streamer);
  IoResult<bool> more = true;
  std::size_t keys = 0;
  while (more && *more) {
    more = streamer->advance();
    keys += more && *more;
  }
  ASSERT_FALSE(more) << "the stream ended silently after " << keys << " keys";
  EXPECT_EQ(keys, block2->first_ordinal);
  EXPECT_FALSE(*streamer->advance());  // and stays ended
  ByteVec buffer;
  EXPECT_FALSE((*damaged)->ord_to_term(block2->first_ordinal, buffer));
}

TEST(SSTableCorruption, TruncationsAndFlippedBytesNeverCrash) {
  std::mt19937 rng(8);
  for (std::uint32_t version : {2u, 3u}) {
    for (ValueKind kind : {ValueKind::None, ValueKind::Range}) {
      const ByteVec good = sample_table(kind, version);
      ASSERT_FALSE(exercise(good, kind));
      // Cut the index and footer at every length, the data section at a sample of lengths.
      for (std::size_t len = 0; len < good.size(); len += (good.size() - len < 2000 ? 1 : 97)) {
        exercise(ByteVec(good.begin(), good.begin() + len), kind);
      }
      for (int round = 0; round < 300; ++round) {
        ByteVec bad = good;
        const std::size_t flips = 1 + rng() % 4;
        for (std::size_t f = 0; f < flips; ++f) {
          // Half of the flips land in the index and footer, where the structure is dense.
          const std::size_t at = rng() % 2 ? bad.size() - 1 - rng() % std::min<std::size_t>(600, bad.size())
                                           : rng() % bad.size();
          bad[at] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        }
        exercise(bad, kind);
      }
    }
  }
}

}  // namespace
}  // namespace quarrix::sstable
