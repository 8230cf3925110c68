/*
 * Checks the packed format and its readers against simpler computations of the same result. Seeded
 * random sequences go through pack, which runs the writer and its flush, and the bytes are then
 * read back by each route. Single reads are compared with the original values, run reads with
 * single reads, filters with a plain loop, and the vector filter with the scalar one. Fixed cases
 * pin the byte order, the limits on widths and the handling of empty or overlong ranges.
 */
#include "quarrix/bitpacker/bitpacker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <stdexcept>

#include "quarrix/bitpacker/block32.hpp"
#include "quarrix/bitpacker/filter_vec.hpp"

namespace quarrix::bitpacker {
namespace {

using ByteVec = std::vector<std::uint8_t>;

ByteVec pack(const std::vector<std::uint64_t>& values, std::uint8_t num_bits) {
  ByteVec out;
  BitpackedWriter writer;
  for (auto v : values) writer.write(v, num_bits, out);
  writer.flush(out);
  return out;
}

// The mask keeps values within the width, which the writer requires because it does not mask them
// itself.
std::vector<std::uint64_t> random_values(std::mt19937_64& rng, std::size_t n, std::uint8_t num_bits) {
  const std::uint64_t mask = num_bits == 64 ? ~0ull : (1ull << num_bits) - 1;
  std::vector<std::uint64_t> values(n);
  for (auto& v : values) v = rng() & mask;
  return values;
}

// The expected result for filter_range, computed from the unpacked values so that no decoding code
// is shared with the tested path.
std::vector<std::uint32_t> naive_filter(const std::vector<std::uint64_t>& values, std::uint64_t min, std::uint64_t max,
                                        std::uint32_t start, std::uint32_t end) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t p = start; p < end; ++p)
    if (min <= values[p] && values[p] <= max) out.push_back(p);
  return out;
}

TEST(Bitpacker, WidthForMax) {
  // The pairs sit on both sides of each step: 2^56 - 1 still has width 56, while 2^56 needs 57
  // bits and so moves to 64.
  const std::pair<std::uint64_t, int> cases[] = {
      {0, 0}, {1, 1}, {255, 8}, {256, 9}, {(1ull << 56) - 1, 56}, {1ull << 56, 64}, {~0ull, 64}};
  for (auto [max, bits] : cases) EXPECT_EQ(num_bits_for_max(max), bits) << max;
}

// The first case works out as 1 + (2 << 5) + (31 << 10) = 0x7C41, stored low byte first.
TEST(Bitpacker, LittleEndianBitStreamWithoutPadding) {
  // 3 values at width 5: 15 bits in 2 bytes; value i at bits [5i, 5i + 5).
  EXPECT_EQ(pack({1, 2, 31}, 5), (ByteVec{0x41, 0x7c}));
  // Width 64 writes whole little-endian words.
  EXPECT_EQ(pack({0x0102030405060708ull}, 64), (ByteVec{8, 7, 6, 5, 4, 3, 2, 1}));
  // Width 0 writes nothing, and every read is 0 even with no data.
  EXPECT_TRUE(pack({5, 6, 7}, 0).empty());
  EXPECT_EQ(BitpackedReader(0).get(1000, {}), 0u);
}

TEST(Bitpacker, RoundTripEveryWidthThroughFastAndTailPaths) {
  std::mt19937_64 rng(7);
  for (int w = 0; w <= 64; ++w) {
    if (!is_valid_num_bits(w)) continue;
    // Short sequences at small widths are under eight bytes and go wholly through get_tail; longer
    // ones also reach the direct load in get.
    for (std::size_t n : {1u, 3u, 7u, 64u, 101u}) {
      const auto values = random_values(rng, n, static_cast<std::uint8_t>(w));
      const auto bytes = pack(values, static_cast<std::uint8_t>(w));
      ASSERT_EQ(bytes.size(), (n * w + 7) / 8) << w;
      const BitpackedReader reader(static_cast<std::uint8_t>(w));
      for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(reader.get(i, bytes), values[i]) << "width " << w << " pos " << i;
    }
  }
}

// get_range equals get() position by position for every width, at starts on and off the groups of
// eight, also where the data ends early (as untrusted bytes may): the positions get() reads from its
// tail give the same values and a position get() refuses throws.
TEST(Bitpacker, RangeEqualsPositionByPosition) {
  std::mt19937_64 rng(23);
  for (std::uint32_t bits = 0; bits <= 64; ++bits) {
    if (!is_valid_num_bits(bits)) continue;
    const auto nb = static_cast<std::uint8_t>(bits);
    const BitpackedReader reader(nb);
    const auto values = random_values(rng, 300, nb);
    const ByteVec full = pack(values, nb);
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{17}}) {
      // At width 0 there are no bytes to cut, and the size test keeps the subtraction from
      // wrapping.
      const Bytes data = Bytes(full).first(full.size() >= cut ? full.size() - cut : 0);
      // The pairs vary the split. Start 5 with 9 values reads three singly and has 6 left, too few
      // for a group; start 8 with 64 is groups alone; start 13 with 287 has a head of 3, 35 groups
      // and a tail of 4.
      for (auto [start, n] : {std::pair<std::uint32_t, std::size_t>{0, 300}, {5, 9}, {8, 64}, {13, 287}, {299, 1}, {3, 0}}) {
        std::vector<std::uint64_t> expected(n);
        bool refused = false;
        try {
          for (std::size_t i = 0; i < n; ++i) expected[i] = reader.get(static_cast<std::uint32_t>(start + i), data);
        } catch (const std::out_of_range&) {
          refused = true;
        }
        // The filler exposes a position that get_range left unwritten.
        std::vector<std::uint64_t> got(n, 0xDEAD);
        if (refused) {
          EXPECT_THROW(reader.get_range(start, got, data), std::out_of_range) << int(bits) << " " << start;
          continue;
        }
        reader.get_range(start, got, data);
        ASSERT_EQ(got, expected) << "bits " << int(bits) << " cut " << cut << " start " << start << " n " << n;
        // Uncut data is also compared with the packed values, so an error shared by get and
        // get_range cannot pass. Cut data is left out because missing bytes read as zero.
        if (cut == 0) {
          ASSERT_TRUE(std::equal(got.begin(), got.end(), values.begin() + start)) << int(bits);
        }
      }
    }
  }
}

TEST(Bitpacker, InvalidWidthsAreRefused) {
  for (int w : {57, 60, 63, 65, 255}) {
    EXPECT_FALSE(BitpackedReader::open(static_cast<std::uint8_t>(w))) << w;
    EXPECT_THROW(BitpackedReader(static_cast<std::uint8_t>(w)), std::logic_error) << w;
  }
  // The loop has already shown that 57 throws; this block adds the check of the message text.
  try {
    BitpackedReader reader(57);
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "assertion failed: num_bits <= 7 * 8 || num_bits == 64");
  }
  EXPECT_TRUE(BitpackedReader::open(56));
  EXPECT_TRUE(BitpackedReader::open(64));
  // A position whose first byte lies beyond the data is refused, not read.
  const auto bytes = pack({1, 2, 3}, 8);
  // Position 4 starts at byte 4 of 3. Position 3 would start right at the end, which get_tail
  // accepts and reads as 0.
  EXPECT_THROW(BitpackedReader(8).get(4, bytes), std::out_of_range);
}

TEST(Bitpacker, FilterRangeMatchesPositionByPosition) {
  std::mt19937_64 rng(11);
  struct Range { std::uint32_t start, end; };
  // Includes the head-of-5 / one group of 32 / tail-of-3 split and ranges too short for a group.
  const Range ranges[] = {{3, 43}, {0, 200}, {8, 40}, {5, 38}, {13, 190}, {0, 1}, {199, 200}};
  for (int w = 0; w <= 64; ++w) {
    if (!is_valid_num_bits(w)) continue;
    const auto values = random_values(rng, 200, static_cast<std::uint8_t>(w));
    const auto bytes = pack(values, static_cast<std::uint8_t>(w));
    const BitpackedReader reader(static_cast<std::uint8_t>(w));
    const std::uint64_t mask = reader.mask();
    // The bounds cover everything, zero alone, a middle band, an upper half whose maximum exceeds
    // 32 bits, and one exact value known to occur at position 50.
    const std::pair<std::uint64_t, std::uint64_t> bounds[] = {
        {0, ~0ull}, {0, 0}, {mask / 4, mask / 2}, {mask / 2, ~0ull}, {values[50], values[50]}};
    for (auto [start, end] : ranges) {
      for (auto [min, max] : bounds) {
        // Starting with old contents proves that the call replaces the vector instead of appending
        // to it.
        std::vector<std::uint32_t> out{99, 98};
        reader.filter_range(min, max, start, end, bytes, out);
        ASSERT_EQ(out, naive_filter(values, min, max, start, end))
            << "width " << w << " range " << start << ".." << end << " bounds " << min << ".." << max;
      }
    }
  }
}

TEST(Bitpacker, FilterRangeBoundsAndEmptyRanges) {
  const std::vector<std::uint64_t> values{0, 5, 0xFFFFFFFFull, 7, 0, 1};
  const auto bytes = pack(values, 32);
  const BitpackedReader reader(32);
  std::vector<std::uint32_t> out{1, 2, 3};
  reader.filter_range(0, 10, 4, 4, bytes, out);
  EXPECT_TRUE(out.empty());
  // An end below the start counts as an empty range, not as a wrapped length.
  reader.filter_range(0, 10, 5, 2, bytes, out);
  EXPECT_TRUE(out.empty());
  // A minimum above every 32-bit value matches nothing; a maximum above acts as 2^32 - 1.
  reader.filter_range(1ull << 32, ~0ull, 0, 6, bytes, out);
  EXPECT_TRUE(out.empty());
  // Position 2 holds 2^32 - 1 itself, so the clamped maximum has to stay inclusive.
  reader.filter_range(6, ~0ull, 0, 6, bytes, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{2, 3}));
  // Width 0 matches the whole range exactly when min is 0.
  const BitpackedReader zero(0);
  // Width 0 needs 0 bytes for whatever range, so the empty data passes the length check.
  zero.filter_range(0, 3, 10, 14, {}, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{10, 11, 12, 13}));
  zero.filter_range(1, 3, 10, 14, {}, out);
  EXPECT_TRUE(out.empty());
  // A range past the data is refused in the bulk path.
  EXPECT_THROW(reader.filter_range(0, 10, 0, 7, bytes, out), std::out_of_range);
}

TEST(Bitpacker, VectorAndScalarFiltersAgree) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  // The edges lie around 2^31, where a signed comparison without the flipped top bit would order
  // values wrongly. Pairs with min above max are included and must keep nothing.
  const std::uint32_t edges[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
  std::mt19937 rng(3);
  // 64 is a multiple of 8, as the vector filter requires when called directly.
  std::vector<std::uint32_t> values(64);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = i % 3 == 0 ? edges[rng() % 6] : rng();
  for (auto min : edges) {
    for (auto max : edges) {
      auto a = values;
      auto b = values;
      const auto na = filter_vec_scalar(a.data(), a.size(), 1000, min, max);
      const auto nb = filter_vec_avx2(b.data(), b.size(), 1000, min, max);
      ASSERT_EQ(na, nb) << min << ".." << max;
      // Only the kept front is comparable: beyond it the vector version leaves lanes from its
      // full-width stores that the scalar one does not write.
      a.resize(na);
      b.resize(nb);
      ASSERT_EQ(a, b) << min << ".." << max;
    }
  }
}

// Both directions are checked against the writer's bytes, since filter_range relies on unpack32
// reading that stream from a byte boundary.
TEST(Bitpacker, Block32CodesTheWriterStream) {
  std::mt19937_64 rng(5);
  for (std::uint8_t w = 0; w <= 32; ++w) {
    const auto values = random_values(rng, 32, w);
    const auto bytes = pack(values, w);
    ASSERT_EQ(bytes.size(), 4u * w);
    std::uint32_t decoded[32];
    EXPECT_EQ(unpack32(bytes, w, decoded), 4u * w);
    std::uint32_t in[32];
    for (int i = 0; i < 32; ++i) {
      ASSERT_EQ(decoded[i], values[i]) << int(w);
      in[i] = static_cast<std::uint32_t>(values[i]);
    }
    ByteVec packed(4u * w);
    pack32(in, w, packed.data());
    EXPECT_EQ(packed, bytes) << int(w);
  }
}

}  // namespace
}  // namespace quarrix::bitpacker
