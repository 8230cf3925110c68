#pragma once
// How the readers read a date-time text: RFC 3339 (any offset, converted to UTC) first, then the
// offset-less pattern "%Y-%m-%dT%H:%M:%S%.fZ" taken as UTC.

#include <optional>
#include <string_view>

#include "platform/time/utc_time.hpp"

namespace tw {

inline std::optional<plat::UtcTime> parse_record_time(std::string_view text) {
  if (auto t = plat::parse_rfc3339(text)) return t;
  return plat::parse_utc_z_time(text);
}

}  // namespace tw
