/*
 * Checks how sparse 128-bit values are mapped onto small consecutive codes, and then the column
 * stored through that mapping. The first test calls the range builder directly; the later ones
 * write rows to bytes, read the header, and open the column on the bytes that remain. Results are
 * compared with the plain vector the rows came from. The last test damages single bytes and checks
 * that opening reports an error.
 */
#include <gtest/gtest.h>

#include <random>

#include "quarrix/columnar/column_values/compact_space.hpp"

namespace quarrix::columnar {
namespace {

struct Opened {
  std::shared_ptr<const CompactSpaceColumn> column;
  std::uint32_t header_count;
};

Opened write_and_open(const std::vector<u128>& rows) {
  std::vector<std::uint8_t> out;
  VecSink sink(out);
  EXPECT_TRUE(write_u128_column_values(rows, sink).has_value());
  OwnedBytes bytes(out);
  // Has to run before open: it takes the row count and the codec byte off the front of `bytes`,
  // and open expects only what follows them.
  auto count = read_u128_codec_header(bytes);
  EXPECT_TRUE(count.has_value());
  auto col = CompactSpaceColumn::open(bytes);
  EXPECT_TRUE(col.has_value()) << col.error().message();
  return {*col, *count};
}

TEST(CompactSpaceTest, GapIsCutOnlyWhenTheSavedBitsPay) {
  // As one range the last code is 1000 - 10 + 1 = 991, or 10 bits per row. Cutting out 13..999
  // leaves codes 1 to 4, or 3 bits. The 7 bits saved come to 28 over 4 rows but 700 over 100 rows,
  // and only the second outweighs another range.
  const std::vector<u128> values{10, 11, 12, 1000};
  const auto few = build_compact_space(values, 4);
  EXPECT_EQ(few.ranges(), (std::vector<CompactRange>{{10, 1000, 1}}));
  EXPECT_EQ(few.last_code(), 991u);
  const auto many = build_compact_space(values, 100);
  EXPECT_EQ(many.ranges(), (std::vector<CompactRange>{{10, 12, 1}, {1000, 1000, 4}}));
  EXPECT_EQ(many.to_compact(1000), 4u);
  EXPECT_EQ(many.to_compact(500), std::nullopt);
  EXPECT_EQ(many.from_compact(3), u128{12});
  // Codes start at 1, so 0 belongs to no range, and 5 is one past the last code.
  EXPECT_EQ(many.from_compact(0), std::nullopt);
  EXPECT_EQ(many.from_compact(5), std::nullopt);

  // The gap of 6 and 7 stays even at 1000 rows, although a cut would lower the last code from 4 to
  // 2.
  const std::vector<u128> close{5, 8};
  EXPECT_EQ(build_compact_space(close, 1000).ranges(), (std::vector<CompactRange>{{5, 8, 1}}));
  // Uncut, these two values would need 2^128 codes, so the gap goes even for two rows.
  const std::vector<u128> extremes{0, kU128Max};
  EXPECT_EQ(build_compact_space(extremes, 2).ranges(),
            (std::vector<CompactRange>{{0, 0, 1}, {kU128Max, kU128Max, 2}}));
  const std::vector<u128> single{77};
  EXPECT_EQ(build_compact_space(single, 1).ranges(), (std::vector<CompactRange>{{77, 77, 1}}));
  EXPECT_EQ(build_compact_space({}, 0).ranges(), (std::vector<CompactRange>{{0, 0, 1}}));
}

TEST(CompactSpaceTest, ColumnWidthsFollowTheSpace) {
  struct Case {
    std::vector<u128> rows;
    std::uint8_t bits;
  };
  std::vector<u128> hundred;
  for (int i = 0; i < 25; ++i) hundred.insert(hundred.end(), {10, 11, 12, 1000});
  // The widths are those of the last codes: 991 takes 10 bits, 4 takes 3, 2 takes 2 and 1 takes 1.
  for (const auto& c : {Case{{10, 11, 12, 1000}, 10}, Case{hundred, 3}, Case{{0, kU128Max}, 2}, Case{{77}, 1}}) {
    const auto opened = write_and_open(c.rows);
    EXPECT_EQ(opened.column->num_bits(), c.bits);
    EXPECT_EQ(opened.header_count, c.rows.size());
    for (std::uint32_t r = 0; r < c.rows.size(); ++r) EXPECT_TRUE(opened.column->value(r) == c.rows[r]);
  }
}

// Random addresses in clusters: values, min/max and value ranges (inside ranges, in holes, straddling
// holes) agree with a plain vector, through both value views.
TEST(CompactSpaceTest, RandomClustersRoundTripAndRanges) {
  std::mt19937_64 rng(3);
  std::vector<u128> rows;
  // The first base is the IPv4-mapped form of 10.0.0.0. Each cluster spans 200 values at most,
  // with wide holes between them.
  const u128 bases[] = {u128{0xFFFF} << 32 | 0x0A000000, u128{1} << 100, 12345};
  for (int i = 0; i < 3000; ++i) rows.push_back(bases[rng() % 3] + rng() % 200);
  const auto opened = write_and_open(rows);
  const auto& col = *opened.column;
  ASSERT_EQ(col.num_rows(), rows.size());
  for (std::uint32_t r = 0; r < rows.size(); ++r) ASSERT_TRUE(col.value(r) == rows[r]);
  EXPECT_TRUE(col.min_value() == *std::min_element(rows.begin(), rows.end()));
  EXPECT_TRUE(col.max_value() == *std::max_element(rows.begin(), rows.end()));

  const std::vector<std::pair<u128, u128>> queries{
      {12345 + 10, 12345 + 50},          // inside one range
      {12345 + 500, 12345 + 900},        // both bounds in one hole
      {12345 + 150, (u128{1} << 100) + 20},  // straddles a hole
      {0, kU128Max},
      {0, 5},                            // below every value
      {kU128Max - 5, kU128Max},
      {50, 10}};
  IpAddrColumnValues addrs(opened.column);
  for (const auto& [lo, hi] : queries) {
    std::vector<std::uint32_t> got, expected;
    // The row end of 5000 lies past the 3000 rows, so the column has to stop at its own count.
    col.rows_in_value_range(lo, hi, 0, 5000, got);
    for (std::uint32_t r = 0; r < rows.size(); ++r)
      if (rows[r] >= lo && rows[r] <= hi) expected.push_back(r);
    EXPECT_EQ(got, expected);
    got.clear();
    addrs.rows_in_value_range(u128_to_ipv6(lo), u128_to_ipv6(hi), 0, 5000, got);
    EXPECT_EQ(got, expected);
  }
  CompactCodeColumnValues codes(opened.column);
  EXPECT_EQ(codes.min_value(), 1u);
  EXPECT_EQ(codes.max_value(), col.space().last_code());
  EXPECT_EQ(addrs.get_val(0), u128_to_ipv6(rows[0]));
}

TEST(CompactSpaceTest, HeaderAndFooterErrors) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    IoErrorKind kind;
    const char* message;
  };
  // The high bit ends a VInt: 0x83 is a complete count of 3, while 0x03 announces another byte.
  for (const auto& c : {Case{{0x83, 2}, IoErrorKind::InvalidData, "Unknown code `2.`"},
                        Case{{0x83}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
                        Case{{0x03}, IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"}}) {
    OwnedBytes bytes(c.bytes);
    auto r = read_u128_codec_header(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  std::vector<std::uint8_t> good;
  VecSink sink(good);
  ASSERT_TRUE(write_u128_column_values(std::vector<u128>{1, 2, 3, 900}, sink));
  // The header of four rows is two bytes, a one-byte count and the codec.
  std::vector<std::uint8_t> body(good.begin() + 2, good.end());
  auto footer_short = body;
  // The last four bytes hold the footer length, low byte first. This changes its low byte, and the
  // case below adds 256 through the next one.
  footer_short[footer_short.size() - 4] = 7;
  EXPECT_EQ(CompactSpaceColumn::open(OwnedBytes(footer_short)).error().message(), "failed to fill whole buffer");
  auto footer_long = body;
  footer_long[footer_long.size() - 3] = 1;
  EXPECT_FALSE(CompactSpaceColumn::open(OwnedBytes(footer_long)).has_value());
  auto cut_vint = body;
  cut_vint[cut_vint.size() - 5] &= 0x7F;  // last range VInt loses its end mark
  EXPECT_EQ(CompactSpaceColumn::open(OwnedBytes(cut_vint)).error().message(), "Reach end of buffer while reading VInt");
  // The footer at the end stays whole, but the data ahead of it is one byte short.
  auto no_data = std::vector<std::uint8_t>(body.begin() + 1, body.end());
  EXPECT_FALSE(CompactSpaceColumn::open(OwnedBytes(no_data)).has_value());
}

}  // namespace
}  // namespace quarrix::columnar
