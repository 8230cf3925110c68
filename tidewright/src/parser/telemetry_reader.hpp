#pragma once
// Reader of Claude Code telemetry: JSON Lines in the `telemetry` folder, one event per line.

#include <optional>
#include <string_view>

#include "tidewright/src/parser/session_record.hpp"

namespace tw {

// The event of one line; none without `event_data`.`event_name` or a readable `client_timestamp`.
std::optional<SessionRecord::Telemetry> parse_telemetry_event(std::string_view line, std::string_view user_id);

}  // namespace tw
