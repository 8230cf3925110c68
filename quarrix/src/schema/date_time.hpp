#pragma once
// An instant as signed nanoseconds since 1970-01-01T00:00:00Z, the precision of date terms.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/time/utc_time.hpp"

namespace quarrix {

struct DateTime {
  std::int64_t timestamp_nanos = 0;

  static DateTime from_timestamp_nanos(std::int64_t nanos) { return {nanos}; }
  // Nothing when the instant lies outside the nanosecond range of an i64 (about 1677 to 2262).
  static std::optional<DateTime> from_utc(plat::UtcTime time);
  plat::UtcTime to_utc() const;
  // Truncated toward zero to whole seconds, the precision of date terms in the inverted index.
  DateTime truncate_to_seconds() const { return {timestamp_nanos - timestamp_nanos % 1'000'000'000}; }
  std::string to_rfc3339() const { return plat::to_rfc3339(to_utc()); }

  auto operator<=>(const DateTime&) const = default;
};

inline std::optional<DateTime> DateTime::from_utc(plat::UtcTime time) {
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(time.seconds, std::int64_t{1'000'000'000}, &nanos) ||
      __builtin_add_overflow(nanos, static_cast<std::int64_t>(time.nanos), &nanos)) {
    return std::nullopt;
  }
  return DateTime{nanos};
}

inline plat::UtcTime DateTime::to_utc() const {
  std::int64_t secs = timestamp_nanos / 1'000'000'000;
  std::int64_t rem = timestamp_nanos % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return plat::UtcTime{secs, static_cast<std::uint32_t>(rem)};
}

}  // namespace quarrix
