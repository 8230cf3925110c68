#pragma once
// A UTC instant with nanosecond resolution and the text forms the system reads and writes: RFC 3339
// with any offset, the patterns "%Y-%m-%d" and "%Y-%m-%dT%H:%M:%S%.fZ", and RFC 3339 output.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// Whole seconds since 1970-01-01T00:00:00Z and the nanoseconds within that second. The parsers below
// read a leap second (:60) as the start of the next second, so their `nanos` stay below 1,000,000,000;
// a value built by hand may hold a leap second as second 59 with up to 1,999,999,999 nanoseconds, and
// every function here accepts it. Ordering follows (seconds, nanos).
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  // Microseconds since the epoch, the sub-microsecond part dropped (toward the earlier microsecond,
  // also before 1970). A leap second lands in the first second of the next minute.
  constexpr std::int64_t micros() const {
    return seconds * 1'000'000 + static_cast<std::int64_t>(nanos / 1000);
  }

  auto operator<=>(const UtcTime&) const = default;
  bool operator==(const UtcTime&) const = default;
};

inline constexpr UtcTime kUnixEpoch{};

// Seconds since the epoch; nothing when outside the supported calendar range.
std::optional<UtcTime> utc_from_unix_seconds(std::int64_t seconds);
// Milliseconds since the epoch (seconds rounded toward negative infinity, so -1 is
// 1969-12-31T23:59:59.999); nothing when outside the supported calendar range.
std::optional<UtcTime> utc_from_unix_millis(std::int64_t millis);
// Midnight UTC of a calendar day; nothing when the date does not exist.
std::optional<UtcTime> utc_from_civil(std::int64_t year, unsigned month, unsigned day);

// RFC 3339 with any offset, converted to UTC. The whole text must match.
std::optional<UtcTime> parse_rfc3339(std::string_view text);
// The pattern "%Y-%m-%dT%H:%M:%S%.fZ", taken as UTC. The whole text must match.
std::optional<UtcTime> parse_utc_z_time(std::string_view text);
// The pattern "%Y-%m-%d": that day at 00:00:00 UTC. The whole text must match and the date exist.
std::optional<UtcTime> parse_day(std::string_view text);

// RFC 3339 in UTC with a "Z" and the shortest of 0, 3, 6 or 9 fraction digits. A leap second is
// written as the first second of the next minute.
std::string to_rfc3339(UtcTime time);

// A date and time without zone: "YYYY-MM-DDTHH:MM:SS", then, when there is a fraction of a second, a
// point and the shortest of 3, 6 or 9 digits that holds it exactly. A leap second is written as :60;
// years outside 0 to 9999 carry a sign.
std::string to_naive_datetime(UtcTime time);
// Reads the form `to_naive_datetime` writes (a fraction of one to nine digits or more, only the first
// nine counting), taken as UTC; the text reads back to the value it was written from.
std::optional<UtcTime> parse_naive_datetime(std::string_view text);

// Whole milliseconds from `from` to `to`, rounded toward zero.
std::int64_t whole_millis_between(UtcTime from, UtcTime to);

}  // namespace plat
