/*
 * Pins down the exact bytes of the variable-length encoding and the way decoding ends. Values are
 * written, compared with literal bytes and read back, then truncated and oversized inputs are
 * tried. The 64-bit reader moves a cursor, while the 32-bit one returns the number of bytes used.
 */
#include "quarrix/common/vint.hpp"

#include <gtest/gtest.h>

namespace quarrix {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(VInt, EncodingMarksTheLastByte) {
  // The values lie on both sides of the 7-bit borders. UINT64_MAX fills nine groups, 63 bits, and
  // leaves a single bit for the tenth byte, 0x81.
  const std::pair<std::uint64_t, Bytes> cases[] = {
      {0, {0x80}},
      {5, {0x85}},
      {127, {0xff}},
      {128, {0x00, 0x81}},
      {16383, {0x7f, 0xff}},
      {16384, {0x00, 0x00, 0x81}},
      {UINT64_MAX, {0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x81}},
  };
  for (const auto& [value, bytes] : cases) {
    Bytes out;
    vint_write_u64(value, out);
    EXPECT_EQ(out, bytes) << value;
    std::span<const std::uint8_t> cursor(out);
    auto decoded = vint_read_u64(cursor);
    ASSERT_TRUE(decoded) << value;
    EXPECT_EQ(*decoded, value);
    EXPECT_TRUE(cursor.empty());
  }
}

TEST(VInt, DecodingStopsAfterTheMarkedByte) {
  // Two values back to back, 128 and 5, then a byte without the end mark.
  OwnedBytes cursor(Bytes{0x00, 0x81, 0x85, 0x01});
  EXPECT_EQ(*vint_read_u64(cursor), 128u);
  EXPECT_EQ(*vint_read_u64(cursor), 5u);
  EXPECT_EQ(cursor.len(), 1u);
  auto truncated = vint_read_u64(cursor);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(truncated.error().text(), "Reach end of buffer while reading VInt");
  // A failed read leaves the cursor where it was.
  EXPECT_EQ(cursor.len(), 1u);
}

TEST(VInt, OverlongU64IsRefusedNotShiftedOut) {
  // Ten unmarked zero bytes; the marked one pushed below is the eleventh, where the shift would be
  // 70.
  const Bytes eleven(10, 0x00);
  Bytes with_end = eleven;
  with_end.push_back(0x80);
  std::span<const std::uint8_t> cursor(with_end);
  auto r = vint_read_u64(cursor);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Corrupted data. Invalid VInt 64");
  // The tenth byte carries group 2, which would land on bit 64.
  const Bytes too_wide{0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x82};
  std::span<const std::uint8_t> wide(too_wide);
  EXPECT_FALSE(vint_read_u64(wide));
}

TEST(VInt, ReadU32) {
  // The trailing 0x99 must not be read, as 0x81 ends the value.
  auto ok = read_vint_u32(Bytes{0x00, 0x81, 0x99});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, 128u);
  EXPECT_EQ(ok->second, 2u);
  // Four groups give 28 bits and 0x8f adds the top four.
  auto max = read_vint_u32(Bytes{0x7f, 0x7f, 0x7f, 0x7f, 0x8f});
  ASSERT_TRUE(max);
  EXPECT_EQ(max->first, UINT32_MAX);
  // Five bytes without an end mark, a truncated value, empty input, and a fifth group of 0x1f that
  // makes 33 bits.
  for (const Bytes& bad : {Bytes{0x00, 0x00, 0x00, 0x00, 0x00}, Bytes{0x00, 0x00}, Bytes{},
                           Bytes{0x7f, 0x7f, 0x7f, 0x7f, 0x9f}}) {
    auto r = read_vint_u32(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Corrupted data. Invalid VInt 32");
  }
}

}  // namespace
}  // namespace quarrix
