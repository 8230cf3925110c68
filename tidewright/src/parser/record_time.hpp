#pragma once
// How the readers read a date-time text: RFC 3339 (any offset, converted to UTC) first, then the
// offset-less pattern "%Y-%m-%dT%H:%M:%S%.fZ" taken as UTC.

#include <optional>
#include <string_view>

#include "platform/time/utc_time.hpp"

namespace tw {

namespace record_time_detail {

// "YYYY-MM-DDTHH:MM:SSZ" and "YYYY-MM-DDTHH:MM:SS.mmmZ", the shapes nearly every record's time has,
// read in one pass into `out`; false for any other text, including one of those shapes that holds a
// value out of range or a leap second, which the general readers then take.
inline bool read_common_time(std::string_view t, plat::UtcTime& out) {
  if (t.size() != 20 && t.size() != 24) return false;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t.back() != 'Z') return false;
  if (t.size() == 24 && t[19] != '.') return false;
  bool ok = true;
  const auto num = [&](std::size_t at, std::size_t len) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      const unsigned d = static_cast<unsigned char>(t[i]) - unsigned{'0'};
      ok = ok && d < 10;
      value = value * 10 + d;
    }
    return value;
  };
  const unsigned year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const unsigned hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  const unsigned millis = t.size() == 24 ? num(20, 3) : 0;
  if (!ok || hour > 23 || minute > 59 || second > 59) return false;
  const auto midnight = plat::utc_from_civil(year, month, day);
  if (!midnight) return false;
  out = plat::UtcTime{midnight->seconds + hour * 3600 + minute * 60 + second, millis * 1'000'000u};
  return true;
}

}  // namespace record_time_detail

inline std::optional<plat::UtcTime> parse_record_time(std::string_view text) {
  if (plat::UtcTime t; record_time_detail::read_common_time(text, t)) return t;
  if (auto t = plat::parse_rfc3339(text)) return t;
  return plat::parse_utc_z_time(text);
}

}  // namespace tw
