/*
 * Checks the 64-bit column codecs from statistics and estimators up to typed views. Values go
 * through the writer, which puts down a codec byte, four statistics as VInts and the codec's own
 * data; the reader picks the decoder from that first byte. Small cases pin exact bytes, lines and
 * error messages, while seeded random data compares each codec with the vector it was written
 * from. The bytes carry no value type, so the type used to open them must match the mapping used
 * when writing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <set>

#include "quarrix/columnar/column_values/exact_divisor.hpp"
#include "quarrix/columnar/column_values/u64_codecs.hpp"

namespace quarrix::columnar {
namespace {

// Passing a list with one codec forces that codec; with several, the writer chooses by their
// estimates.
std::vector<std::uint8_t> write_values(const std::vector<std::uint64_t>& values, std::span<const CodecType> codecs) {
  std::vector<std::uint8_t> out;
  VecSink sink(out);
  SpanIterable<std::uint64_t> source(values);
  auto status = write_u64_column_values(source, codecs, sink);
  EXPECT_TRUE(status.has_value()) << status.error().message();
  return out;
}

ColumnValuesPtr<std::uint64_t> open_values(const std::vector<std::uint8_t>& bytes) {
  auto col = open_u64_column_values(OwnedBytes(bytes));
  EXPECT_TRUE(col.has_value()) << col.error().message();
  return *col;
}

// After codec byte 0 come minimum 0, divisor 1, spread 0 and row count 0, each a one-byte VInt
// with its end mark 0x80 set. The bit-packed estimate of 4 is those four bytes without the codec
// byte; blockwise adds its four-byte trailer and so reaches 8.
TEST(ColumnValuesTest, NoValuesWriteExactBytes) {
  EXPECT_EQ(write_values({}, kNumericCodecs), (std::vector<std::uint8_t>{0x00, 0x80, 0x81, 0x80, 0x80}));
  ColumnStats stats;
  EXPECT_EQ(make_codec_estimator(CodecType::Bitpacked)->estimate(stats), 4u);
  auto blockwise = make_codec_estimator(CodecType::BlockwiseLinear);
  blockwise->finish();
  EXPECT_EQ(blockwise->estimate(stats), 8u);
  EXPECT_EQ(open_values(write_values({}, kNumericCodecs))->num_rows(), 0u);
}

// The divisor is taken over differences, not over the values themselves: 100, 40, 70, 61 differ
// from the first by 60, 30 and 39, which gives 3. Equal values have no difference to divide and
// get 1. In the written bytes the third VInt is (30 - 10) / 10 = 2, and row 0 sits in the lowest
// bits of the data byte.
TEST(ColumnValuesTest, StatisticsFindTheCommonDivisor) {
  ColumnStatsCollector c;
  for (std::uint64_t v : {10, 20, 30}) c.collect(v);
  EXPECT_EQ(c.stats(), (ColumnStats{10, 10, 30, 3}));
  ColumnStatsCollector equal;
  for (int i = 0; i < 5; ++i) equal.collect(7);
  EXPECT_EQ(equal.stats(), (ColumnStats{1, 7, 7, 5}));
  ColumnStatsCollector mixed;
  for (std::uint64_t v : {100, 40, 70, 61}) mixed.collect(v);
  EXPECT_EQ(mixed.stats().gcd, 3u);
  // 10, 20, 30 as bit-packed 0, 1, 2 at 2 bits after the four statistics VInts.
  EXPECT_EQ(write_values({10, 20, 30}, kNumericCodecs),
            (std::vector<std::uint8_t>{0x00, 0x8A, 0x8A, 0x82, 0x83, 0b100100}));
}

TEST(ColumnValuesTest, ExactDivisionMatchesHardwareDivision) {
  std::mt19937_64 rng(9);
  // The divisors mix odd numbers, powers of two, even numbers with an odd factor, and values above
  // 2^63.
  for (std::uint64_t d : std::initializer_list<std::uint64_t>{1, 2, 3, 7, 10, 64, 1000, 3ULL << 40, (1ULL << 63) + 1, UINT64_MAX}) {
    const ExactDivisor div(d);
    for (int i = 0; i < 200; ++i) {
      const std::uint64_t max_q = UINT64_MAX / d;
      // Keeping q at or below max_q stops q * d from overflowing, as divide_exact is only tested
      // on true multiples. For d = 1, max_q + 1 would wrap to 0 and the remainder would divide by
      // zero, so q is drawn directly.
      const std::uint64_t q = max_q == UINT64_MAX ? rng() : rng() % (max_q + 1);
      ASSERT_EQ(div.divide_exact(q * d), q) << d;
      ASSERT_TRUE(div.divides(q * d)) << d;
      const std::uint64_t n = rng();
      ASSERT_EQ(div.divides(n), n % d == 0) << d << " " << n;
    }
  }
}

TEST(ColumnValuesTest, LineTraining) {
  const std::vector<std::uint64_t> rising{10, 20, 30};
  const Line up = Line::train(rising);
  // The slope is fixed point with 32 fraction bits: 10 * 2^32 is 0xA00000000.
  EXPECT_EQ(up, (Line{0xA00000000ULL, 10}));
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(rising[i] - up.eval(i), 0u);
  const std::vector<std::uint64_t> falling{5000, 4990, 4980};
  const Line down = Line::train(falling);
  // Read as signed, this slope is -10 minus 2^-32, a hair steeper than the data. Rounding down
  // then puts eval(1) at 4989 and eval(2) at 4979, one below the values. The residuals are 1
  // rather than negative, which matters because they are stored unsigned.
  EXPECT_EQ(down, (Line{0xFFFFFFF5FFFFFFFFULL, 5000}));
  EXPECT_EQ(falling[0] - down.eval(0), 0u);
  EXPECT_EQ(falling[1] - down.eval(1), 1u);
  EXPECT_EQ(falling[2] - down.eval(2), 1u);
  const std::vector<std::uint64_t> wide{0, 1ULL << 40};
  // A step of 2^40 does not fit in the 32 whole bits of the slope, so training falls back to a
  // flat line instead of a wrapped slope.
  EXPECT_EQ(Line::train(wide).slope, 0u);
}

TEST(ColumnValuesTest, LinearNeedsAFullBlockAndTiesKeepTheFirstCodec) {
  std::vector<std::uint64_t> values;
  for (std::uint64_t i = 0; i < 511; ++i) values.push_back(1000 + 7 * i);
  // With 511 values there is no estimate, because the line is fitted on a full block of 512.
  auto linear = make_codec_estimator(CodecType::Linear);
  for (auto v : values) linear->collect(v);
  linear->finish();
  EXPECT_FALSE(linear->estimate(ColumnStats{}).has_value());
  // A new estimator is needed, since the old one has already collected 511 values and been
  // finished.
  linear = make_codec_estimator(CodecType::Linear);
  values.push_back(1000 + 7 * 511);
  for (auto v : values) linear->collect(v);
  linear->finish();
  EXPECT_TRUE(linear->estimate(ColumnStats{}).has_value());

  // A constant column costs the same in both: the first listed codec wins.
  const std::vector<std::uint64_t> constant(3, 42);
  const CodecType order_a[] = {CodecType::Bitpacked, CodecType::Bitpacked};
  EXPECT_EQ(write_values(constant, order_a)[0], 0);
  const CodecType blockwise_first[] = {CodecType::BlockwiseLinear, CodecType::BlockwiseLinear};
  EXPECT_EQ(write_values(constant, blockwise_first)[0], 2);
  // Only Linear listed, too few values.
  const CodecType only_linear[] = {CodecType::Linear};
  std::vector<std::uint8_t> out;
  VecSink sink(out);
  SpanIterable<std::uint64_t> source(constant);
  auto status = write_u64_column_values(source, only_linear, sink);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "No available applicable codec.");
  // The refusal comes before the first byte, so the sink is left untouched.
  EXPECT_TRUE(out.empty());
}

// 513 values fill one block of 512 and leave a single value for the second, which is too few to
// fit a slope, so that block gets the default line.
TEST(ColumnValuesTest, BlockwiseSecondBlockOfOneValue) {
  std::vector<std::uint64_t> values;
  for (std::uint64_t i = 0; i < 513; ++i) values.push_back(i * 3 + (i % 5));
  const CodecType codecs[] = {CodecType::BlockwiseLinear};
  auto col = open_values(write_values(values, codecs));
  // The cast reaches the decoder, whose block table is not visible through the general column
  // interface.
  auto* typed = dynamic_cast<const CodecColumn<std::uint64_t, BlockwiseLinearDecoder>*>(col.get());
  ASSERT_NE(typed, nullptr);
  ASSERT_EQ(typed->decoder().num_blocks(), 2u);
  EXPECT_EQ(typed->decoder().block(1).line, Line{});
  // 512 residuals of b bits take 512 * b / 8 = 64 * b bytes, which is where the second block's
  // data begins.
  EXPECT_EQ(typed->decoder().block(1).data_offset, 64u * typed->decoder().block(0).unpacker.num_bits());
  for (std::uint32_t i = 0; i < values.size(); ++i) ASSERT_EQ(col->get_val(i), values[i]);
}

// Every codec over random shapes of data: values, batches, spans, ranges and min/max agree with a
// plain vector.
TEST(ColumnValuesTest, RoundTripEveryCodecOverRandomData) {
  std::mt19937_64 rng(7);
  const std::vector<std::vector<CodecType>> codec_lists{
      {CodecType::Bitpacked}, {CodecType::Linear}, {CodecType::BlockwiseLinear}};
  for (int shape = 0; shape < 6; ++shape) {
    // Shape 0 tests a single row; the others have at least 512 rows so that the linear codec can
    // take part.
    const std::size_t n = shape == 0 ? 1 : 512 + rng() % 3000;
    std::vector<std::uint64_t> values(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The shapes cover small noise, a rising trend with jitter, an exact falling line, multiples
      // of 1000 above a large base, and full-width noise. In shape 4 the divisor matters: after
      // dividing, 0..99 fits in 7 bits.
      switch (shape) {
        case 0: values[i] = rng(); break;
        case 1: values[i] = rng() % 1000; break;
        case 2: values[i] = 1'000'000 + 17 * i + rng() % 4; break;
        case 3: values[i] = 5'000'000 - 3 * i; break;
        case 4: values[i] = (rng() % 100) * 1000 + (1ULL << 62); break;
        default: values[i] = rng(); break;
      }
    }
    for (const auto& codecs : codec_lists) {
      if (codecs[0] == CodecType::Linear && n < 512) continue;
      SCOPED_TRACE(testing::Message() << "shape " << shape << " codec " << int(codecs[0]));
      auto col = open_values(write_values(values, codecs));
      ASSERT_EQ(col->num_rows(), n);
      EXPECT_EQ(col->min_value(), *std::min_element(values.begin(), values.end()));
      EXPECT_EQ(col->max_value(), *std::max_element(values.begin(), values.end()));
      for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(col->get_val(i), values[i]) << i;
      // The last row comes before the first, so batches must not rely on ascending rows.
      std::vector<std::uint32_t> idx{static_cast<std::uint32_t>(n - 1), 0};
      std::vector<std::uint64_t> got(2);
      col->get_val_batch(idx, got);
      EXPECT_EQ(got, (std::vector<std::uint64_t>{values[n - 1], values[0]}));
      // Subtracting no more than the value itself keeps the lower bound at 0 instead of wrapping
      // for values under 50.
      const std::uint64_t lo = values[n / 2] - std::min<std::uint64_t>(values[n / 2], 50);
      const std::uint64_t hi = values[n / 2] + 50;
      std::vector<std::uint32_t> rows, expected;
      // The two linear codecs get an end 10 rows past the column and must stop at n; the
      // bit-packed one is given exactly n.
      const std::uint32_t end = static_cast<std::uint32_t>(n) + (codecs[0] == CodecType::Bitpacked ? 0 : 10);
      col->rows_in_value_range(lo, hi, 1, end, rows);
      for (std::uint32_t r = 1; r < n; ++r)
        if (values[r] >= lo && values[r] <= hi) expected.push_back(r);
      EXPECT_EQ(rows, expected);
      // Windows starting and ending inside blocks, across block edges, and empty ones, over a range
      // holding about a third of the values.
      const std::uint64_t third = values[rng() % n];
      for (const auto& [from, to] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
               {0, static_cast<std::uint32_t>(n)}, {3, 509}, {300, 1100}, {511, 513}, {7, 7}, {9, 2}}) {
        // The window end is cut to n here, so for the one-row shape several windows start after
        // they end and must give no rows.
        const std::uint32_t stop = std::min<std::uint32_t>(to, static_cast<std::uint32_t>(n));
        rows.clear();
        expected.clear();
        col->rows_in_value_range(third / 3, third, from, stop, rows);
        for (std::uint32_t r = from; r < stop; ++r)
          if (values[r] >= third / 3 && values[r] <= third) expected.push_back(r);
        EXPECT_EQ(rows, expected) << from << ".." << to;
      }
      // With the bounds swapped, the lower one is above the upper and no value can match.
      rows.clear();
      col->rows_in_value_range(hi, lo, 0, static_cast<std::uint32_t>(n), rows);
      if (hi != lo) {
        EXPECT_TRUE(rows.empty());
      }
    }
  }
}

// The stored form is 0, 1, 2 with minimum 100 and divisor 10. A query below the minimum must not
// wrap when the minimum is subtracted. For 101..119 the lower bound has to round up and the upper
// one down, both to 1, or rows 0 and 2 would slip in.
TEST(ColumnValuesTest, RangesOutsideTheValuesFindNothing) {
  auto col = open_values(write_values({100, 110, 120}, kNumericCodecs));
  std::vector<std::uint32_t> rows;
  col->rows_in_value_range(0, 99, 0, 3, rows);
  EXPECT_TRUE(rows.empty());
  col->rows_in_value_range(101, 119, 0, 3, rows);
  EXPECT_EQ(rows, std::vector<std::uint32_t>{1});
}

// Range queries and min/max run on the mapped unsigned integers, so each mapping must keep the
// order of its type. Doubles are compared by their bits on the way back because -0.0 == 0.0 would
// hide a lost sign.
TEST(ColumnValuesTest, TypedMappingsKeepOrder) {
  using F = ValueMapping<double>;
  EXPECT_LT(F::to_u64(-0.0), F::to_u64(0.0));
  EXPECT_LT(F::to_u64(-2.5), F::to_u64(-1.0));
  EXPECT_LT(F::to_u64(-1.0), F::to_u64(3.0));
  for (double d : {-1e300, -2.5, -0.0, 0.0, 1.5, 1e300}) EXPECT_EQ(std::bit_cast<std::uint64_t>(F::from_u64(F::to_u64(d))), std::bit_cast<std::uint64_t>(d));
  using I = ValueMapping<std::int64_t>;
  EXPECT_LT(I::to_u64(INT64_MIN), I::to_u64(-1));
  EXPECT_LT(I::to_u64(-1), I::to_u64(0));
  EXPECT_EQ(I::from_u64(I::to_u64(-77)), -77);

  std::vector<std::uint64_t> bools{0, 1, 1, 0, 1};
  auto bytes = write_values(bools, kNumericCodecs);
  auto col = open_column_values<bool>(OwnedBytes(bytes));
  ASSERT_TRUE(col.has_value());
  std::vector<std::uint32_t> rows;
  (*col)->rows_in_value_range(true, true, 0, 5, rows);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{1, 2, 4}));

  // The writer takes integers that are already mapped, and opening as int64 undoes the mapping, so
  // the minimum comes back as -100.
  std::vector<std::uint64_t> mapped{I::to_u64(-5), I::to_u64(3), I::to_u64(-100)};
  auto i64 = open_column_values<std::int64_t>(OwnedBytes(write_values(mapped, kNumericCodecs)));
  ASSERT_TRUE(i64.has_value());
  EXPECT_EQ((*i64)->min_value(), -100);
  auto view = std::make_shared<F64CastView<std::int64_t>>(*i64);
  EXPECT_EQ(view->get_val(0), -5.0);
  rows.clear();
  // No stored integer equals either bound: -5.9 has to round up to -5 and 3.9 down to 3, which
  // selects rows 0 and 1 and leaves out -100.
  view->rows_in_value_range(-5.9, 3.9, 0, 3, rows);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{0, 1}));
  auto u64view = std::make_shared<U64View<std::int64_t>>(*i64);
  // This view shows the mapped integer, not the signed value 3.
  EXPECT_EQ(u64view->get_val(1), I::to_u64(3));
  auto it = u64view->iter_values();
  EXPECT_EQ(it.next(), I::to_u64(-5));
}

TEST(ColumnValuesTest, CorruptBytesAreRefused) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  // Each entry follows the header order of codec, minimum, divisor, spread and row count, and then
  // the codec's own bytes. An empty input and the unknown codec 3 share one message. The linear
  // entries add two VInts for the line before the width byte, and the blockwise ones end in a
  // four-byte length, low byte first, so 0xFF, 0, 0, 0 claims 255 bytes of metadata.
  const std::vector<Case> cases{
      {{}, "Failed to read codec type"},
      {{3, 0x80, 0x81, 0x80, 0x80}, "Failed to read codec type"},
      {{0, 0x80, 0x80, 0x80, 0x80}, "GCD of 0 is forbidden"},
      {{0, 0x80, 0x81, 0x00}, "Reach end of buffer while reading VInt"},
      // 3 rows of width 8 but one data byte.
      {{0, 0x80, 0x81, 0xFF, 0x83, 0x01}, "Column values shorter than their row count requires"},
      // Linear with the width byte missing, and with width 60.
      {{1, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80}, "failed to fill whole buffer"},
      {{1, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80, 60}, "assertion failed: num_bits <= 7 * 8 || num_bits == 64"},
      // Blockwise: trailer shorter than 4 bytes, metadata longer than the data.
      {{2, 0x80, 0x81, 0x80, 0x81, 0x00}, "Blockwise linear data shorter than its trailer"},
      {{2, 0x80, 0x81, 0x80, 0x81, 0xFF, 0, 0, 0}, "Blockwise linear metadata length exceeds the data"},
  };
  for (const auto& c : cases) {
    auto col = open_u64_column_values(OwnedBytes(c.bytes));
    ASSERT_FALSE(col.has_value());
    EXPECT_EQ(col.error().message(), c.message);
  }
}

// Values of about `bits` bits above a random base, in steps of `gcd`, along a rising or falling
// trend (the linear codecs' case) or none.
std::vector<std::uint64_t> spread_values(std::mt19937_64& rng, std::size_t n, std::uint32_t bits, std::uint64_t gcd,
                                         std::int64_t trend) {
  // Shifting a 64-bit one by 64 is undefined, so the full mask is a case of its own.
  const std::uint64_t mask = bits >= 64 ? ~0ULL : (1ULL << bits) - 1;
  // The base stays below 2^56, and is dropped at 60 bits and more to leave room for the spread.
  const std::uint64_t base = bits >= 60 ? 0 : rng() >> 8;
  std::vector<std::uint64_t> values(n);
  // A negative trend works through unsigned wrap-around: -5 * i becomes 2^64 - 5 * i, and adding
  // it to a large enough base subtracts 5 * i.
  for (std::size_t i = 0; i < n; ++i)
    values[i] = base + gcd * ((rng() & mask) + static_cast<std::uint64_t>(trend) * i);
  return values;
}

// The bulk decode of consecutive rows (and of row lists) gives what get_val gives row by row, for every codec, every
// width, sizes around the groups of eight and the 512-row blocks, starts on and off those edges, and
// through a typed mapping (f64, decoded in chunks).
TEST(ColumnValuesTest, SpanDecodeEqualsRowByRow) {
  std::mt19937_64 rng(1723);
  const std::size_t sizes[] = {1, 7, 9, 64, 511, 512, 513, 1031, 2600};
  std::set<std::uint8_t> widths_seen[3];
  for (CodecType codec : {CodecType::Bitpacked, CodecType::Linear, CodecType::BlockwiseLinear}) {
    for (std::uint32_t bits = 0; bits <= 64; ++bits) {
      for (std::size_t n : sizes) {
        if (codec == CodecType::Linear && n < kLinearBlockLen) continue;  // the line is fitted on 512 rows
        // The step of 1000 is kept to widths under 40, where 1000 * 2^39 is still only about 2^49.
        const std::uint64_t gcd = bits < 40 && n % 2 == 1 ? 1000 : 1;
        // Even sizes rise and odd sizes fall, so the linear codecs meet slopes of both signs.
        const std::int64_t trend = codec == CodecType::Bitpacked || bits > 40 ? 0 : (n % 2 == 0 ? 37 : -5);
        const auto values = spread_values(rng, n, bits, gcd, trend);
        const CodecType only[] = {codec};
        const auto bytes = write_values(values, only);
        ASSERT_EQ(bytes[0], static_cast<std::uint8_t>(codec));
        if (codec == CodecType::Bitpacked) {
          auto header = read_codec_header(OwnedBytes(bytes));
          ASSERT_TRUE(header.has_value());
          // The width follows from the largest stored number, (max - min) / gcd. Widths 0 to 56
          // plus 64 make the 58 expected at the end.
          widths_seen[0].insert(bitpacker::num_bits_for_max((header->stats.max_value - header->stats.min_value) /
                                                            header->stats.gcd));
        }
        const auto column = open_values(bytes);
        auto as_f64 = open_column_values<double>(OwnedBytes(bytes));
        ASSERT_TRUE(as_f64.has_value());
        for (std::uint32_t row = 0; row < n; ++row) ASSERT_EQ(column->get_val(row), values[row]);
        // Lists of rows: ascending at several densities (runs decoded in bulk), and out of order.
        for (std::uint32_t every : {1u, 3u, 7u}) {
          std::vector<std::uint32_t> picked;
          // With `every` at 1 the step is always 1, a solid run; at 7 it varies from 1 to 7. A
          // random start beyond a one-row column gives an empty list.
          for (std::uint32_t row = static_cast<std::uint32_t>(rng() % 5); row < n; row += 1 + rng() % every)
            picked.push_back(row);
          if (every == 7) std::reverse(picked.begin(), picked.end());
          // The filler makes a slot the decoder skipped show up, where a zero could pass as a real
          // value.
          std::vector<std::uint64_t> got(picked.size(), 0xABAB);
          column->get_val_batch(picked, got);
          for (std::size_t i = 0; i < picked.size(); ++i)
            ASSERT_EQ(got[i], values[picked[i]]) << "codec " << int(codec) << " bits " << bits << " every " << every;
        }
        const std::uint32_t starts[] = {0, 1, 5, 8, 13, 511, 512, 517, 1024, static_cast<std::uint32_t>(n - 1)};
        for (std::uint32_t start : starts) {
          if (start >= n) continue;
          // A length of 1100 from row 5 crosses the block edges at 512 and 1024; a length of 3
          // stays within a small group.
          for (std::size_t len : {n - start, std::min<std::size_t>(n - start, 3), std::min<std::size_t>(n - start, 1100)}) {
            std::vector<std::uint64_t> got(len, 0xABAB);
            column->get_val_span(start, got);
            ASSERT_TRUE(std::equal(got.begin(), got.end(), values.begin() + start))
                << "codec " << int(codec) << " bits " << bits << " n " << n << " start " << start << " len " << len;
            std::vector<double> doubles(len);
            (*as_f64)->get_val_span(start, doubles);
            // Random bits can form a NaN, which never equals itself, so the doubles are compared
            // by bit pattern.
            for (std::size_t i = 0; i < len; ++i)
              ASSERT_EQ(std::bit_cast<std::uint64_t>(doubles[i]),
                        std::bit_cast<std::uint64_t>((*as_f64)->get_val(start + static_cast<std::uint32_t>(i))));
          }
        }
      }
    }
  }
  // Every width a bit-packed column can have was met (widths above 56 are stored as 64).
  EXPECT_EQ(widths_seen[0].size(), 58u);
}

}  // namespace
}  // namespace quarrix::columnar
