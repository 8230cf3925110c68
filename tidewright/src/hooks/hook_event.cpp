/*
 * Turns a parsed JSON body into a typed event in two passes. The shared record reader first maps
 * the document, object or array, onto a fixed field table; the slots are then converted to their
 * members, and the first value of the wrong type ends the read with its place and message. Two
 * further keys stay outside that table and are looked up directly, so a value that does not suit
 * them cannot fail the read.
 */
#include "tidewright/src/hooks/hook_event.hpp"

#include <array>

#include "platform/json/json_record.hpp"

namespace tw {

namespace {

// The values index `kFields` and the record, and are printed as array positions, so both lists
// must keep the same order. A `tool_output` of the wrong type is reported at "[6]" in an array
// body and at "tool_output" in an object.
enum Field : std::size_t {
  kHookEventName,
  kSessionId,
  kTranscriptPath,
  kToolName,
  kToolUseId,
  kToolInput,
  kToolOutput,
  kLastAssistantMessage,
  kStopReason,
  kAgentId,
  kAgentType,
  kFieldCount,
};

constexpr std::array<plat::json::FieldSpec, kFieldCount> kFields{{
    {"hook_event_name"},
    {"session_id"},
    {"transcript_path"},
    {"tool_name"},
    {"tool_use_id"},
    {"tool_input"},
    {"tool_output"},
    {"last_assistant_message"},
    {"stop_reason"},
    {"agent_id"},
    {"agent_type"},
}};

}  // namespace

tl::expected<HookEvent, HookEventError> read_hook_event(const plat::json::Value& document) {
  auto record = plat::json::Record::read(document, "struct HookEvent", kFields);
  if (!record) return tl::unexpected(HookEventError{"", record.error().message()});

  // The place of a field in the document, as an error names it.
  auto path_of = [&](std::size_t field) {
    return document.is_array() ? "[" + std::to_string(field) + "]" : std::string(kFields[field].name);
  };

  HookEvent event;
  // An absent name leaves the string empty, which `handle_hook` later replaces with the route's
  // event name.
  if (const plat::json::Value* v = (*record)[kHookEventName]) {
    auto text = plat::json::as_string(*v);
    if (!text) return tl::unexpected(HookEventError{path_of(kHookEventName), text.error().message()});
    event.hook_event_name = std::move(*text);
  }

  const std::pair<Field, std::optional<std::string> HookEvent::*> texts[] = {
      {kSessionId, &HookEvent::session_id},
      {kTranscriptPath, &HookEvent::transcript_path},
      {kToolName, &HookEvent::tool_name},
      {kToolUseId, &HookEvent::tool_use_id},
      {kToolOutput, &HookEvent::tool_output},
      {kLastAssistantMessage, &HookEvent::last_assistant_message},
      {kStopReason, &HookEvent::stop_reason},
      {kAgentId, &HookEvent::agent_id},
      {kAgentType, &HookEvent::agent_type},
  };
  for (const auto& [field, member] : texts) {
    auto text = plat::json::as_opt_string((*record)[field]);
    if (!text) return tl::unexpected(HookEventError{path_of(field), text.error().message()});
    event.*member = std::move(*text);
  }

  if (const plat::json::Value* v = (*record)[kToolInput]; v != nullptr && !v->is_null()) event.tool_input = *v;

  if (document.is_object()) {
    if (const plat::json::Value* v = document.find("cwd"); v != nullptr && v->is_string()) event.cwd = v->text;
    if (const plat::json::Value* v = document.find("tool_response"); v != nullptr && !v->is_null()) {
      event.tool_response = *v;
    }
  }
  return event;
}

}  // namespace tw
