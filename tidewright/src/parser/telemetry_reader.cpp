#include "tidewright/src/parser/telemetry_reader.hpp"

#include "tidewright/src/parser/json_values.hpp"
#include "tidewright/src/parser/record_time.hpp"

namespace tw {

std::optional<SessionRecord::Telemetry> parse_telemetry_event(std::string_view line, std::string_view user_id) {
  const auto parsed = parse_json_line(line);
  if (!parsed) return std::nullopt;
  const JsonValue* event = json_member(*parsed, "event_data");
  auto name = json_text_member(event, "event_name");
  if (!name) return std::nullopt;
  const auto client_time = json_text_member(event, "client_timestamp");
  if (!client_time) return std::nullopt;
  const auto ts = parse_record_time(*client_time);
  if (!ts) return std::nullopt;

  const JsonValue* env = json_member(event, "env");
  SessionRecord::Telemetry t;
  t.session_id = json_text_or(event, "session_id", "unknown");
  t.event_name = std::move(*name);
  t.ts = *ts;
  t.model = json_text_member(event, "model");
  t.device_id = json_text_member(event, "device_id");
  t.user_type = json_text_member(event, "user_type");
  t.entrypoint = json_text_member(event, "entrypoint");
  t.is_interactive = json_flag_member(event, "is_interactive");
  t.cc_version = json_text_member(env, "version");
  t.platform = json_text_member(env, "platform");
  t.betas = json_text_member(event, "betas");
  t.metadata_json = json_text_member(event, "additional_metadata");
  t.user_id = user_id;
  return t;
}

}  // namespace tw
