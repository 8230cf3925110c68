#pragma once
// What the hook receiver answers: the route table, the host check, the body rules, and the hand-over
// of accepted calls to the processor and the record queue. Free of sockets, so each answer can be
// decided from the request alone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tidewright/src/hooks/hook_event.hpp"
#include "tidewright/src/hooks/hook_processor.hpp"
#include "tidewright/src/hooks/hook_record_queue.hpp"
#include "tidewright/src/hooks/http_message.hpp"

namespace tw {

// Bodies longer than this are refused with 413.
inline constexpr std::size_t kHookBodyLimit = 2 * 1024 * 1024;

// What every request handler shares.
struct HookState {
  const HookProcessor* processor = nullptr;
  HookRecordQueue* queue = nullptr;
};

// The decision on a request head: an answer at once, or the event name of a hook route whose body is
// to be read and handed to `answer_hook_body`.
struct HeadDecision {
  std::optional<http::Response> response;
  std::string_view event_name;
};

// Refuses requests whose `Host` is not the loopback name or address with `port` (403), then routes:
// 404 for an unknown path, 405 with `Allow` for a known path with another method, 200 for GET or HEAD
// `/health`, 415 for a hook route without a JSON content type. The body limit is the reader's to apply.
HeadDecision decide_on_head(const http::RequestHead& head, std::uint16_t port);

// The answer to a hook call whose body has been read in full: 400 for a body that is not JSON, 422 for
// JSON that is not a `HookEvent`, otherwise the call is handled and the answer is 200.
http::Response answer_hook_body(const HookState& state, const http::Headers& headers, std::string_view event_name,
                                std::string_view body);

// The answers to a body that could not be read.
http::Response body_too_large();
http::Response body_read_failed(std::string_view reason);

// Names the event after the route when the body names none, builds the context, processes the
// event and offers each record to the queue without waiting; a record that does not fit is dropped
// with a warning.
void handle_hook(const HookState& state, const http::Headers& headers, HookEvent event, std::string_view event_name);

}  // namespace tw
