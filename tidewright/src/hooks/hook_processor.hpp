#pragma once
// Turns one hook call into the session records that describe it. Holds no state: any number of calls
// may run at once.

#include <vector>

#include "tidewright/src/hooks/hook_event.hpp"
#include "tidewright/src/parser/session_record.hpp"

namespace tw {

// Zero or one record for the call: a conversation record for "Stop" with a last assistant message, a
// tool-call record for "PostToolUse", a session record for "SessionStart"/"SessionEnd", a subagent
// record for "SubagentStart"/"SubagentStop", none for "UserPromptSubmit". Any other event name logs
// the warning "Unknown hook event: {}" and gives none.
std::vector<SessionRecord> process_hook_event(HookEvent event, const HookContext& context);

class HookProcessor {
 public:
  std::vector<SessionRecord> process_hook_event(HookEvent event, const HookContext& context) const {
    return tw::process_hook_event(std::move(event), context);
  }
};

}  // namespace tw
