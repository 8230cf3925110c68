#pragma once
// The two inputs of one hook call: the JSON body Claude Code posts (`HookEvent`) and the values taken
// from its `X-Claude-*` request headers (`HookContext`).

#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/json/json_value.hpp"

namespace tw {

struct HookEvent {
  // Empty when the body has none; the route then names the event.
  std::string hook_event_name;
  std::optional<std::string> session_id;
  std::optional<std::string> transcript_path;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_use_id;
  // Any JSON value but null.
  std::optional<plat::json::Value> tool_input;
  std::optional<std::string> tool_output;
  std::optional<std::string> last_assistant_message;
  std::optional<std::string> stop_reason;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_type;
  // What Claude Code sends besides: the session's working directory and the tool's result (any JSON
  // value but null). Taken only from a body that is an object; a `cwd` that is not a string counts as
  // absent rather than refusing the body.
  std::optional<std::string> cwd;
  std::optional<plat::json::Value> tool_response;
};

struct HookContext {
  std::string session_id = "unknown";
  std::string project_dir = ".";
  std::optional<std::string> user_email;
  std::optional<std::string> account_uuid;
  std::optional<std::string> org_uuid;
};

// Why a parsed body does not fit `HookEvent`: the failing field's name or index when there is one,
// and the reader's message with its position.
struct HookEventError {
  std::string path;
  std::string message;
};

// Reads the body's JSON document as a `HookEvent`: an object (unknown keys skipped, a known key given
// twice refused) or an array of the fields in declaration order. A listed key holding another JSON
// type than its own, a null `hook_event_name`, or a document that is neither object nor array is
// refused. `cwd` and `tool_response` never refuse a body.
tl::expected<HookEvent, HookEventError> read_hook_event(const plat::json::Value& document);

}  // namespace tw
