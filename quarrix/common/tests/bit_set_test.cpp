/*
 * Exercises the mutable set, the cursor over it, the serialized read-only set and the engine's
 * locks. Two helpers build the inputs, one by inserting values and one by laying out raw bytes, so
 * malformed forms can be made too. The values sit on word borders, where index and mask arithmetic
 * matters most.
 */
#include "quarrix/common/bit_set.hpp"

#include <gtest/gtest.h>

#include "quarrix/common/bit_set_doc_set.hpp"
#include "quarrix/common/lock_spec.hpp"

namespace quarrix {
namespace {

BitSet bits_of(std::uint32_t max_value, std::initializer_list<std::uint32_t> values) {
  BitSet set = BitSet::with_max_value(max_value);
  for (auto v : values) set.insert(v);
  return set;
}

// The serialized form: u32 max_value, then the given words.
OwnedBytes serialized(std::uint32_t max_value, std::initializer_list<std::uint64_t> words) {
  std::vector<std::uint8_t> out;
  // Low byte first, the order in which open reads max_value.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(max_value >> (8 * i)));
  for (auto w : words) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return OwnedBytes(std::move(out));
}

std::vector<std::uint32_t> values_of(const ReadOnlyBitSet& set) {
  std::vector<std::uint32_t> out;
  auto it = set.iter();
  while (auto v = it.next()) out.push_back(*v);
  return out;
}

TEST(BitSet, InsertCountsOnlyNewBits) {
  // 130 values need three words, and the repeated 64 must be counted once.
  BitSet set = bits_of(130, {0, 64, 64, 129});
  EXPECT_EQ(set.len(), 3u);
  EXPECT_EQ(set.words().size(), 3u);
  EXPECT_TRUE(set.contains(129));
  EXPECT_FALSE(set.contains(128));
  // Three words hold bits 0 to 191, so 192 is the first value outside them, although max_value is
  // 130.
  EXPECT_THROW(set.insert(192), std::out_of_range);
}

TEST(BitSetDocSet, CursorOperations) {
  // 0 and 63 are the ends of word 0, 64 starts word 1, and 200 is bit 8 of word 3, with word 2
  // empty between them.
  const auto fresh = [] { return BitSetDocSet(bits_of(256, {0, 63, 64, 200})); };
  {
    auto ds = fresh();
    EXPECT_EQ(ds.doc(), 0u);
    EXPECT_EQ(ds.advance(), 63u);
    EXPECT_EQ(ds.advance(), 64u);
    EXPECT_EQ(ds.advance(), 200u);
    EXPECT_EQ(ds.advance(), TERMINATED_DOC);
  }
  {
    auto ds = fresh();
    // Word 1 is loaded with bit 0 masked off, which leaves nothing, so the scan passes empty word
    // 2 and reaches 200.
    EXPECT_EQ(ds.seek(65), 200u);
  }
  {
    auto ds = fresh();
    ds.advance();
    // A target behind the cursor leaves it where it is.
    EXPECT_EQ(ds.seek(10), 63u);
    // Refused before any seek, so the position checked next is still 63.
    EXPECT_FALSE(ds.seek_exact(TERMINATED_DOC));
    EXPECT_EQ(ds.doc(), 63u);
    EXPECT_TRUE(ds.seek_exact(64));
    // The miss has moved the cursor on to 200.
    EXPECT_FALSE(ds.seek_exact(100));
    EXPECT_EQ(ds.doc(), 200u);
  }
  {
    auto ds = fresh();
    // 256 equals max_value, which ends the cursor without looking at a word.
    EXPECT_EQ(ds.seek(256), TERMINATED_DOC);
  }
  {
    auto ds = fresh();
    DocId buffer[COLLECT_BLOCK_BUFFER_LEN];
    EXPECT_EQ(ds.fill_buffer(buffer), 4u);
    EXPECT_EQ(buffer[3], 200u);
    EXPECT_EQ(ds.doc(), TERMINATED_DOC);
    // The hint comes from the set, not the cursor, so it is still 4 after the cursor has run out.
    EXPECT_EQ(ds.size_hint(), 4u);
  }
  // With no words the constructor returns early and doc_ keeps its terminated default.
  EXPECT_EQ(BitSetDocSet(BitSet::with_max_value(0)).doc(), TERMINATED_DOC);
  // 299 is 4 * 64 + 43, so construction has to skip four empty words.
  EXPECT_EQ(BitSetDocSet(bits_of(300, {299})).doc(), 299u);
}

TEST(BitSetDocSet, Counting) {
  // Bit 0 of words 0 and 1 marks documents 0 and 64 alive, so 63 and 200 are not counted.
  auto alive = ReadOnlyBitSet::open(serialized(256, {0x1, 0x1, 0, 0}));
  ASSERT_TRUE(alive);
  auto ds = BitSetDocSet(bits_of(256, {0, 63, 64, 200}));
  EXPECT_EQ(ds.count(*alive), 2u);
  EXPECT_EQ(ds.doc(), TERMINATED_DOC);
  auto all = BitSetDocSet(bits_of(256, {0, 63, 64, 200}));
  all.advance();
  // The cursor stands on 63, leaving 63, 64 and 200.
  EXPECT_EQ(all.count_including_deleted(), 3u);
}

TEST(ReadOnlyBitSet, OpenIterateContains) {
  // Bits above max_value in the last word are never produced.
  auto set = ReadOnlyBitSet::open(serialized(68, {0x8000000000000001ULL, 0b100011}));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->max_value(), 68u);
  // The second word sets 64, 65 and 69. len counts 69 although it is above max_value, while
  // iteration leaves it out.
  EXPECT_EQ(set->len(), 5u);
  EXPECT_EQ(values_of(*set), (std::vector<std::uint32_t>{0, 63, 64, 65}));
  EXPECT_TRUE(set->contains(63));
  EXPECT_FALSE(set->contains(62));
  // Two words are 16 bytes, and 128 >> 3 is 16, the first byte index past the end.
  EXPECT_THROW((void)set->contains(128), std::out_of_range);
}

TEST(ReadOnlyBitSet, CorruptInputIsDataCorruption) {
  // In order: a header cut short, a word part of 3 bytes, and one word where more are needed.
  const OwnedBytes cases[] = {
      OwnedBytes(std::vector<std::uint8_t>{1, 0, 0}),
      OwnedBytes(std::vector<std::uint8_t>{1, 0, 0, 0, 0xff, 0xff, 0xff}),
      serialized(1000, {0xff}),  // max_value needs 16 words
  };
  for (const auto& bytes : cases) {
    auto r = ReadOnlyBitSet::open(bytes);
    ASSERT_FALSE(r) << bytes.debug_text();
    EXPECT_EQ(r.error().kind(), QuarrixErrorKind::DataCorruption);
  }
}

TEST(ReadOnlyBitSet, Intersection) {
  auto a = ReadOnlyBitSet::open(serialized(128, {0b1110, 0x1}));
  auto b = ReadOnlyBitSet::open(serialized(128, {0b0111, 0x3}));
  auto c = ReadOnlyBitSet::open(serialized(64, {0}));
  ASSERT_TRUE(a && b && c);
  auto both = intersect_alive_bit_sets(*a, *b);
  ASSERT_TRUE(both && *both);
  // 0b1110 & 0b0111 leaves bits 1 and 2, and 0x1 & 0x3 leaves bit 0 of word 1, which is 64.
  EXPECT_EQ(values_of(**both), (std::vector<std::uint32_t>{1, 2, 64}));
  EXPECT_EQ((*both)->len(), 3u);
  auto one = intersect_alive_bit_sets(*a, std::nullopt);
  ASSERT_TRUE(one && *one);
  // Equal pointers show that the single set still refers to the same bytes.
  EXPECT_EQ((*one)->word_bytes().data(), a->word_bytes().data());
  // The dereference looks inside a successful result for an absent set; the next check expects the
  // result itself to fail.
  EXPECT_FALSE(*intersect_alive_bit_sets(std::nullopt, std::nullopt));
  EXPECT_FALSE(intersect_alive_bit_sets(*a, *c));
}

TEST(LockSpec, EngineLocks) {
  EXPECT_EQ(WRITER_LOCK().path, ".quarrix-writer.lock");
  EXPECT_FALSE(WRITER_LOCK().blocking);
  EXPECT_EQ(META_LOCK().path, ".quarrix-meta.lock");
  EXPECT_TRUE(META_LOCK().blocking);
  EXPECT_EQ(&WRITER_LOCK(), &WRITER_LOCK());
}

}  // namespace
}  // namespace quarrix
