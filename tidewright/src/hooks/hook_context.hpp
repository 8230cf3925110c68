#pragma once
// The `HookContext` of a call, from its `X-Claude-*` request headers.

#include "tidewright/src/hooks/hook_event.hpp"
#include "tidewright/src/hooks/http_message.hpp"

namespace tw {

// Header names match without regard to case and the first of repeated headers counts. A value with
// any byte other than tab or visible ASCII counts as absent; an empty value counts as given.
// Without a valid `X-Claude-Session-Id` the body's `session_id` (else "unknown") is taken; without
// `X-Claude-Project-Dir`, the body's `cwd` (Claude Code sends no `X-Claude-*` headers), else ".".
HookContext hook_context_from_headers(const http::Headers& headers, const HookEvent& event);

}  // namespace tw
