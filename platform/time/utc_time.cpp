/*
 * Converts between calendar dates, text and UTC instants held as seconds since 1970 plus
 * nanoseconds. Each parser drives a Scanner over its text to fill a Fields, and assemble checks
 * the ranges, applies the offset and builds the instant; utc_from_civil enters at that same step.
 * The writers go the other way: floor division splits the seconds into a day number and a second
 * of the day, and civil_from_days turns the day number into a date.
 */
#include "platform/time/utc_time.hpp"

#include <cstdio>

namespace plat {

namespace {

constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;
constexpr std::int64_t kSecondsPerDay = 86'400;

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must already be 1 to 12, since it indexes the table; assemble checks the month before
// calling.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last in
  // the counted year. For 1970-01-01 the year becomes 1969, and the sums below give 719,468 -
  // 719,468 = 0.
  y -= m <= 2;
  // Rounds down to a 400-year era for negative years too: year -1 gives (-1 - 399) / 400 = -1, so
  // `yoe` is 399 and stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months are numbered from March as 0, and (153 * month + 2) / 5 is the number of days before
  // each: 31 for April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// The inverse of days_from_civil, using the same years that begin in March.
Civil civil_from_days(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  // Takes the leap days out before dividing by 365. On the last day of an era, 146,096, this is
  // (146,096 - 100 + 4 - 1) / 365 = 399; without the final correction it would come to 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the year before, so the calendar year is one higher for
  // them.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

const std::int64_t kMinSeconds = days_from_civil(kMinYear, 1, 1) * kSecondsPerDay;
// The last second of the last day: the midnight after it, less one.
const std::int64_t kMaxSeconds = (days_from_civil(kMaxYear, 12, 31) + 1) * kSecondsPerDay - 1;

// Plain division truncates toward zero, which would put times before 1970 in the wrong day or
// second: -1 / 1000 is 0, while this gives -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// A small cursor over the text with the scanning steps the formats need.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool done() const { return i_ == s_.size(); }

  // The cursor moves only on a match, so a caller can test for an optional character and then try
  // something else.
  bool literal(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // `got` is left untouched when nothing matches; scan_year relies on that to keep its default
  // sign.
  bool one_of(std::string_view chars, char* got = nullptr) {
    if (i_ < s_.size() && chars.find(s_[i_]) != std::string_view::npos) {
      if (got != nullptr) *got = s_[i_];
      ++i_;
      return true;
    }
    return false;
  }

  // Between `min` and `max` ASCII digits.
  bool digits(std::size_t min, std::size_t max, std::int64_t& out) {
    std::size_t n = 0;
    out = 0;
    // Stops at `max` even if more digits follow; the extra digit is then refused by whatever the
    // caller expects next. Callers ask for at most nine digits, so `out` cannot overflow.
    while (n < max && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      out = out * 10 + (s_[i_] - '0');
      ++i_;
      ++n;
    }
    return n >= min;
  }

  // A fraction of a second after its dot: one or more digits; digits past the ninth are dropped.
  bool fraction(std::uint32_t& nanos) {
    std::size_t n = 0;
    std::uint32_t value = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      // Later digits are consumed but not added, which keeps the value below 1e9 and within 32
      // bits.
      if (n < 9) value = value * 10 + static_cast<std::uint32_t>(s_[i_] - '0');
      ++i_;
      ++n;
    }
    if (n == 0) return false;
    // Scales a short fraction up to nanoseconds: ".5" reads 5 and becomes 500,000,000.
    for (std::size_t k = n; k < 9; ++k) value *= 10;
    nanos = value;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

struct Fields {
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  std::int64_t offset_seconds = 0;  // local time minus UTC
};

// Every parser ends here, so the scanners check only the shape of the text and the limits on the
// fields are kept in one place.
std::optional<UtcTime> assemble(const Fields& f) {
  if (f.year < kMinYear || f.year > kMaxYear) return std::nullopt;
  if (f.month < 1 || f.month > 12) return std::nullopt;
  const auto month = static_cast<unsigned>(f.month);
  if (f.day < 1 || f.day > days_in_month(f.year, month)) return std::nullopt;
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  // A leap second (:60) is held as second 59 with a second's worth of extra nanoseconds.
  const bool leap = f.second == 60;
  const std::int64_t days = days_from_civil(f.year, month, static_cast<unsigned>(f.day));
  // The offset is local time minus UTC, so it is subtracted: 01:00 at +02:00 is 23:00 UTC on the
  // day before.
  const std::int64_t secs =
      days * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + (leap ? 59 : f.second) - f.offset_seconds;
  // Checked again after the offset, which can push a date in the first or last supported year over
  // the edge.
  if (secs < kMinSeconds || secs > kMaxSeconds) return std::nullopt;
  return UtcTime{secs, leap ? f.nanos + 1'000'000'000u : f.nanos};
}

// ".fff", ".ffffff" or ".fffffffff": the shortest that holds `nanos` (below 1e9) exactly; nothing for 0.
void append_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  char buf[16];
  int n;
  // The tests go from coarse to fine: 500,000,000 gives ".500", 120,000 gives ".000120" and 1,500
  // gives ".000001500".
  if (nanos % 1'000'000 == 0) {
    n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
  } else if (nanos % 1000 == 0) {
    n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1000);
  } else {
    n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
  }
  out.append(buf, static_cast<std::size_t>(n));
}

// Year of "%Y": an optional sign and digits.
bool scan_year(Scanner& sc, std::int64_t& year) {
  char sign = '+';
  sc.one_of("+-", &sign);
  if (!sc.digits(1, 9, year)) return false;
  if (sign == '-') year = -year;
  return true;
}

}  // namespace

std::optional<UtcTime> utc_from_unix_seconds(std::int64_t seconds) {
  if (seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
  return UtcTime{seconds, 0};
}

std::optional<UtcTime> utc_from_unix_millis(std::int64_t millis) {
  const std::int64_t secs = floor_div(millis, 1000);
  // Between 0 and 999 because `secs` was rounded down: -1 ms gives second -1 and 999 ms.
  const std::int64_t rest = millis - secs * 1000;
  auto t = utc_from_unix_seconds(secs);
  if (t) t->nanos = static_cast<std::uint32_t>(rest) * 1'000'000u;
  return t;
}

std::optional<UtcTime> utc_from_civil(std::int64_t year, unsigned month, unsigned day) {
  Fields f;
  f.year = year;
  f.month = month;
  f.day = day;
  return assemble(f);
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  Scanner sc(text);
  Fields f;
  // Each step of this chain moves the cursor, so the order of the tests is the format itself.
  if (!sc.digits(4, 4, f.year) || !sc.literal('-') || !sc.digits(2, 2, f.month) || !sc.literal('-') ||
      !sc.digits(2, 2, f.day) || !sc.one_of("Tt ") || !sc.digits(2, 2, f.hour) || !sc.literal(':') ||
      !sc.digits(2, 2, f.minute) || !sc.literal(':') || !sc.digits(2, 2, f.second)) {
    return std::nullopt;
  }
  // Once the dot is taken a digit must follow, so "12:00:00." is refused.
  if (sc.literal('.') && !sc.fraction(f.nanos)) return std::nullopt;
  char sign = 0;
  if (sc.one_of("Zz")) {
    f.offset_seconds = 0;
  } else if (sc.one_of("+-", &sign)) {
    std::int64_t oh = 0, om = 0;
    if (!sc.digits(2, 2, oh) || !sc.literal(':') || !sc.digits(2, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    f.offset_seconds = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (!sc.done()) return std::nullopt;
  return assemble(f);
}

std::optional<UtcTime> parse_utc_z_time(std::string_view text) {
  Scanner sc(text);
  Fields f;
  // Month, day and time fields may have one digit here, as in "2024-3-7T1:2:3Z", unlike in
  // parse_rfc3339.
  if (!scan_year(sc, f.year) || !sc.literal('-') || !sc.digits(1, 2, f.month) || !sc.literal('-') ||
      !sc.digits(1, 2, f.day) || !sc.literal('T') || !sc.digits(1, 2, f.hour) || !sc.literal(':') ||
      !sc.digits(1, 2, f.minute) || !sc.literal(':') || !sc.digits(1, 2, f.second)) {
    return std::nullopt;
  }
  if (sc.literal('.') && !sc.fraction(f.nanos)) return std::nullopt;
  if (!sc.literal('Z') || !sc.done()) return std::nullopt;
  return assemble(f);
}

std::optional<UtcTime> parse_day(std::string_view text) {
  Scanner sc(text);
  Fields f;
  if (!scan_year(sc, f.year) || !sc.literal('-') || !sc.digits(1, 2, f.month) || !sc.literal('-') ||
      !sc.digits(1, 2, f.day) || !sc.done()) {
    return std::nullopt;
  }
  return assemble(f);
}

std::string to_rfc3339(UtcTime time) {
  // A leap second held as second 59 with a second's worth of extra nanoseconds prints as the next one.
  time.seconds += time.nanos / 1'000'000'000;
  time.nanos %= 1'000'000'000;
  // Rounding down keeps the second of the day from 0 to 86,399 before 1970: second -1 is day -1
  // and second 86,399, or 1969-12-31T23:59:59.
  const std::int64_t days = floor_div(time.seconds, kSecondsPerDay);
  const std::int64_t sod = time.seconds - days * kSecondsPerDay;
  const Civil c = civil_from_days(days);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(c.year),
                        c.month, c.day, static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                        static_cast<long long>(sod % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  append_fraction(out, time.nanos);
  out += 'Z';
  return out;
}

std::string to_naive_datetime(UtcTime time) {
  // A leap second keeps its :60, so that the text reads back to the same value.
  const bool leap = time.nanos >= 1'000'000'000;
  const std::uint32_t nanos = time.nanos % 1'000'000'000;
  const std::int64_t days = floor_div(time.seconds, kSecondsPerDay);
  const std::int64_t sod = time.seconds - days * kSecondsPerDay;
  const Civil c = civil_from_days(days);
  char buf[64];
  // The sign counts toward the width of five, so -5 prints as "-0005" and 12345 as "+12345".
  const char* year_format = c.year >= 0 && c.year <= 9999 ? "%04lld" : "%+05lld";
  int n = std::snprintf(buf, sizeof buf, year_format, static_cast<long long>(c.year));
  std::string out(buf, static_cast<std::size_t>(n));
  n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02lld:%02lld:%02lld", c.month, c.day,
                    static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                    static_cast<long long>(sod % 60 + (leap ? 1 : 0)));
  out.append(buf, static_cast<std::size_t>(n));
  append_fraction(out, nanos);
  return out;
}

std::optional<UtcTime> parse_naive_datetime(std::string_view text) {
  Scanner sc(text);
  Fields f;
  if (!scan_year(sc, f.year) || !sc.literal('-') || !sc.digits(2, 2, f.month) || !sc.literal('-') ||
      !sc.digits(2, 2, f.day) || !sc.literal('T') || !sc.digits(2, 2, f.hour) || !sc.literal(':') ||
      !sc.digits(2, 2, f.minute) || !sc.literal(':') || !sc.digits(2, 2, f.second)) {
    return std::nullopt;
  }
  if (sc.literal('.') && !sc.fraction(f.nanos)) return std::nullopt;
  // No zone is read in this form, so a trailing "Z" makes the text fail here.
  if (!sc.done()) return std::nullopt;
  // A leap second is only where the writer puts one: the last second of a minute.
  return assemble(f);
}

// Nanoseconds in 64 bits would span only about 292 years, far less than the calendar range, hence
// the wider type.
std::int64_t whole_millis_between(UtcTime from, UtcTime to) {
  // The representable range keeps the nanosecond difference within 128 bits by far.
  const __int128 ns = static_cast<__int128>(to.seconds - from.seconds) * 1'000'000'000 +
                      (static_cast<__int128>(to.nanos) - static_cast<__int128>(from.nanos));
  return static_cast<std::int64_t>(ns / 1'000'000);  // division truncates toward zero
}

}  // namespace plat
