/*
 * Turns one telemetry line into a record by walking its JSON members once. The nested readers
 * collect the wanted fields of event_data and its env as text views, and parse_telemetry_event
 * then checks the required ones and copies the views into strings that the record owns. Members
 * with other names are passed over, while a read error is handed up through the callbacks.
 */
#include "tidewright/src/parser/telemetry_reader.hpp"

#include "tidewright/src/parser/ondemand_json.hpp"
#include "tidewright/src/parser/record_time.hpp"

namespace tw {

namespace oj = ondemand_json;
namespace od = simdjson::ondemand;

namespace {

using TextView = std::optional<std::string_view>;

// The views do not own their text, so nothing here may outlive the parse; what is kept has to be
// copied into the record first.
struct EventData {
  TextView event_name, session_id, client_timestamp, model, device_id, user_type, entrypoint, betas,
      additional_metadata, env_version, env_platform;
  std::optional<bool> is_interactive;
};

using oj::for_each_member;

oj::error_code read_env(od::value& value, EventData& d) {
  // Clearing first means a repeated "env" replaces the earlier one whole: a version from the first
  // is not paired with a platform from the second.
  d.env_version.reset();
  d.env_platform.reset();
  return for_each_member(value, [&](std::string_view key, od::value& v) -> oj::error_code {
    if (key == "version") return oj::read_text(v, d.env_version);
    if (key == "platform") return oj::read_text(v, d.env_platform);
    return simdjson::SUCCESS;
  });
}

oj::error_code read_event_data(od::value& value, EventData& d) {
  // Same rule for a repeated "event_data": the last one counts alone, and its missing fields are
  // not filled from the one before.
  d = EventData{};
  return for_each_member(value, [&](std::string_view key, od::value& v) -> oj::error_code {
    if (key == "event_name") return oj::read_text(v, d.event_name);
    if (key == "session_id") return oj::read_text(v, d.session_id);
    if (key == "client_timestamp") return oj::read_text(v, d.client_timestamp);
    if (key == "model") return oj::read_text(v, d.model);
    if (key == "device_id") return oj::read_text(v, d.device_id);
    if (key == "user_type") return oj::read_text(v, d.user_type);
    if (key == "entrypoint") return oj::read_text(v, d.entrypoint);
    if (key == "is_interactive") return oj::read_flag(v, d.is_interactive);
    if (key == "env") return read_env(v, d);
    if (key == "betas") return oj::read_text(v, d.betas);
    if (key == "additional_metadata") return oj::read_text(v, d.additional_metadata);
    return simdjson::SUCCESS;
  });
}

// Keeps an absent field apart from an empty one: no view gives no value, while an empty view gives
// an empty string.
OptText owned(const TextView& v) { return v ? OptText(std::string(*v)) : std::nullopt; }

}  // namespace

std::optional<SessionRecord::Telemetry> parse_telemetry_event(std::string_view line, std::string_view user_id) {
  EventData d;
  const bool ok = oj::for_each_line_member(line, [&](std::string_view key, od::value& v) -> oj::error_code {
    if (key != "event_data") return simdjson::SUCCESS;
    return read_event_data(v, d);
  });
  // Only the event name and the client timestamp are required. A missing session id becomes
  // "unknown" further down, and the other fields simply stay unset.
  if (!ok || !d.event_name || !d.client_timestamp) return std::nullopt;
  const auto ts = parse_record_time(*d.client_timestamp);
  // A timestamp that is present but cannot be parsed drops the whole event; no substitute time is
  // used.
  if (!ts) return std::nullopt;

  SessionRecord::Telemetry t;
  t.session_id = std::string(d.session_id.value_or("unknown"));
  t.event_name = std::string(*d.event_name);
  t.ts = *ts;
  t.model = owned(d.model);
  t.device_id = owned(d.device_id);
  t.user_type = owned(d.user_type);
  t.entrypoint = owned(d.entrypoint);
  t.is_interactive = d.is_interactive;
  t.cc_version = owned(d.env_version);
  t.platform = owned(d.env_platform);
  t.betas = owned(d.betas);
  t.metadata_json = owned(d.additional_metadata);
  t.user_id = user_id;
  return t;
}

}  // namespace tw
