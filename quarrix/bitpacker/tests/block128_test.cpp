#include "quarrix/bitpacker/block128.hpp"

#include <gtest/gtest.h>

#include <random>

namespace quarrix::bitpacker {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// The four-lane layout written out bit by bit: value i is in lane i % 4 at bits
// [(i / 4) * b, (i / 4) * b + b) of that lane's stream; word k of lane l is bytes 16k + 4l .. +3.
ByteVec reference_pack(const std::uint32_t* values, std::uint8_t b) {
  ByteVec out(16 * std::size_t{b}, 0);
  for (std::size_t i = 0; i < 128; ++i) {
    const std::size_t lane = i % 4;
    for (std::size_t k = 0; k < b; ++k) {
      if (!((values[i] >> k) & 1)) continue;
      const std::size_t stream_bit = (i / 4) * b + k;
      const std::size_t word = stream_bit / 32;
      const std::size_t bit_in_word = stream_bit % 32;
      out[16 * word + 4 * lane + bit_in_word / 8] |= static_cast<std::uint8_t>(1u << (bit_in_word % 8));
    }
  }
  return out;
}

TEST(Block128, SmallFixture) {
  // Width 1: values 1 at positions 0 and 5 (lane 0 slot 0, lane 1 slot 1).
  std::uint32_t values[128] = {};
  values[0] = 1;
  values[5] = 1;
  ByteVec out;
  pack128(values, 1, out);
  const ByteVec expected{0x01, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(out, expected);
}

TEST(Block128, EveryWidthMatchesTheLaneLayoutAndRoundTrips) {
  std::mt19937 rng(17);
  for (std::uint8_t b = 0; b <= 32; ++b) {
    std::uint32_t values[128];
    const std::uint32_t mask = b == 32 ? ~0u : (1u << b) - 1;
    for (auto& v : values) v = rng() & mask;
    if (b > 0) values[127] = mask;  // the largest value sets the width
    EXPECT_EQ(num_bits_128(values), b);
    ByteVec out{0xAA};  // packing appends
    pack128(values, b, out);
    ASSERT_EQ(out.size(), 1 + 16 * std::size_t{b});
    EXPECT_EQ(ByteVec(out.begin() + 1, out.end()), reference_pack(values, b)) << int(b);
    std::uint32_t decoded[128];
    std::fill(std::begin(decoded), std::end(decoded), 12345u);
    const auto used = unpack128(std::span(out).subspan(1), b, decoded);
    ASSERT_TRUE(used);
    EXPECT_EQ(*used, 16 * std::size_t{b});
    for (int i = 0; i < 128; ++i) ASSERT_EQ(decoded[i], values[i]) << "width " << int(b) << " value " << i;
  }
}

TEST(Block128, ShortInputAndWideWidthsAreRefused) {
  std::uint32_t decoded[128];
  const ByteVec bytes(16 * 5 - 1, 0xFF);
  EXPECT_FALSE(unpack128(bytes, 5, decoded));
  EXPECT_FALSE(unpack128(ByteVec(16 * 33, 0), 33, decoded));
  EXPECT_EQ(unpack128({}, 0, decoded), 0u);
}

}  // namespace
}  // namespace quarrix::bitpacker
