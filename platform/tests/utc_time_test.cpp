/*
 * Checks the parsers and writers of UtcTime, a pair of Unix seconds and nanoseconds, mostly with
 * tables of input and expected result. The second 1,483,228,799, the last ordinary one of 2016,
 * recurs because a leap second is held there with a nanosecond part of 1,000,000,000 or more. The
 * writers differ on it: to_rfc3339 rolls it into the next minute, while to_naive_datetime writes
 * second 60.
 */
#include "platform/time/utc_time.hpp"

#include <gtest/gtest.h>

namespace plat {
namespace {

// Turns a refused parse into "none", so one table can hold accepted and refused inputs.
std::string rfc(std::optional<UtcTime> t) { return t ? to_rfc3339(*t) : "none"; }

TEST(UtcTime, Rfc3339ReadsOffsetsAndFractions) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-05-01T12:30:00+02:00", "2024-05-01T10:30:00Z"},
      {"2024-05-01T12:30:00.123456+02:00", "2024-05-01T10:30:00.123456Z"},
      {"2024-05-01t01:00:00-01:30", "2024-05-01T02:30:00Z"},
      {"2024-05-01 10:00:00z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.1234567891234Z", "2024-05-01T10:00:00.123456789Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      // Refused forms.
      {"2023-02-29T00:00:00Z", "none"},
      {"2024-05-01T10:00:00", "none"},
      {"2024-05-01T10:00Z", "none"},
      {"2024-05-01T10:00:00.Z", "none"},
      {"2024-05-01T10:00:00+0200", "none"},
      {"2024-05-01T24:00:00Z", "none"},
      {"2024-5-01T10:00:00Z", "none"},
      {"2024-05-01T10:00:00Z ", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc(parse_rfc3339(c.in)), c.out) << c.in;
}

TEST(UtcTime, ZPatternIsLenientOnWidthsButNeedsTheZ) {
  EXPECT_EQ(rfc(parse_utc_z_time("2024-05-01T10:00:00.5Z")), "2024-05-01T10:00:00.500Z");
  EXPECT_EQ(rfc(parse_utc_z_time("2024-5-1T1:2:3Z")), "2024-05-01T01:02:03Z");
  // The lower-case z that parse_rfc3339 takes is refused here.
  EXPECT_EQ(rfc(parse_utc_z_time("2024-05-01T10:00:00z")), "none");
  EXPECT_EQ(rfc(parse_utc_z_time("2024-05-01T10:00Z")), "none");
  EXPECT_EQ(rfc(parse_utc_z_time("2024-05-01T10:00:00")), "none");
}

TEST(UtcTime, DaysMustExist) {
  EXPECT_EQ(rfc(parse_day("2024-03-15")), "2024-03-15T00:00:00Z");
  EXPECT_EQ(rfc(parse_day("2024-02-30")), "none");
  EXPECT_EQ(rfc(parse_day("2024-03-15x")), "none");
  EXPECT_EQ(rfc(parse_day("")), "none");
}

TEST(UtcTime, UnixMillisRoundTowardNegativeInfinity) {
  EXPECT_EQ(rfc(utc_from_unix_millis(999)), "1970-01-01T00:00:00.999Z");
  EXPECT_EQ(rfc(utc_from_unix_millis(-1)), "1969-12-31T23:59:59.999Z");
  // Held as second -1 plus 999,000,000 ns, so the sum is -1,000,000 + 999,000 microseconds.
  EXPECT_EQ(utc_from_unix_millis(-1)->micros(), -1000);
  // Values too far out for a UtcTime give an empty result instead of wrapping round.
  EXPECT_FALSE(utc_from_unix_millis(INT64_MAX).has_value());
  EXPECT_FALSE(utc_from_unix_seconds(INT64_MIN).has_value());
}

TEST(UtcTime, MicrosAndMillisecondDifferences) {
  EXPECT_EQ(kUnixEpoch.micros(), 0);
  // Nanoseconds below a whole microsecond are dropped, not rounded up.
  EXPECT_EQ((UtcTime{0, 999'999'999}).micros(), 999'999);
  EXPECT_EQ(whole_millis_between(UtcTime{10, 0}, UtcTime{10, 1'900'000}), 1);
  // The nanosecond parts differ by -100,000, so the gap is 2 s less 0.1 ms, or 1999.9 ms, cut to
  // 1999.
  EXPECT_EQ(whole_millis_between(UtcTime{10, 900'000'000}, UtcTime{12, 899'900'000}), 1999);
  // -1.9 ms becomes -1: differences are cut toward zero, unlike the rounding down of
  // utc_from_unix_millis.
  EXPECT_EQ(whole_millis_between(UtcTime{10, 1'900'000}, UtcTime{10, 0}), -1);
  // A leap second held as second 59 with extra nanoseconds.
  EXPECT_EQ(to_rfc3339(UtcTime{1'483'228'799, 1'500'000'000}), "2017-01-01T00:00:00.500Z");
  EXPECT_EQ(whole_millis_between(UtcTime{1'483'228'799, 0}, UtcTime{1'483'228'799, 1'500'000'000}), 1500);
}

TEST(UtcTime, LeapSecondIsSecond59WithExtraNanoseconds) {
  const auto leap = parse_rfc3339("2016-12-31T23:59:60.5Z");
  ASSERT_TRUE(leap);
  EXPECT_EQ(*leap, (UtcTime{1'483'228'799, 1'500'000'000}));
  // The extra nanoseconds carry over: 1,483,228,799 s + 1.5 s is the same count as half a second
  // into 2017.
  EXPECT_EQ(leap->micros(), 1'483'228'800'500'000);
  // It sorts after the last ordinary second of the minute and before the next minute's own times.
  EXPECT_LT(*parse_rfc3339("2016-12-31T23:59:59.999Z"), *leap);
  EXPECT_LT(*leap, *parse_rfc3339("2017-01-01T00:00:00.600Z"));
  EXPECT_EQ(parse_utc_z_time("2016-12-31T23:59:60Z"), (UtcTime{1'483'228'799, 1'000'000'000}));
}

TEST(UtcTime, NaiveFormWritesShortestFractionAndReadsBack) {
  struct Case {
    UtcTime time;
    const char* text;
  } cases[] = {
      {{0, 0}, "1970-01-01T00:00:00"},
      {{1'714'557'600, 120'000'000}, "2024-05-01T10:00:00.120"},
      {{1'714'557'600, 120'500'000}, "2024-05-01T10:00:00.120500"},
      {{1'714'557'600, 1}, "2024-05-01T10:00:00.000000001"},
      {{-1, 999'000'000}, "1969-12-31T23:59:59.999"},
      {{1'483'228'799, 1'250'000'000}, "2016-12-31T23:59:60.250"},
  };
  // Checked in both directions, so the leap second must survive the round trip as second 60.
  for (const auto& c : cases) {
    EXPECT_EQ(to_naive_datetime(c.time), c.text);
    EXPECT_EQ(parse_naive_datetime(c.text), c.time) << c.text;
  }
  for (const char* bad : {"2024-05-01 10:00:00", "2024-05-01T10:00:00Z", "2024-5-01T10:00:00", "2024-05-01T10:00",
                          "2024-05-01T10:00:00.", "2024-02-30T00:00:00", ""}) {
    EXPECT_FALSE(parse_naive_datetime(bad)) << bad;
  }
}

}  // namespace
}  // namespace plat
