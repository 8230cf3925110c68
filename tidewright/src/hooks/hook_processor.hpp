#pragma once
// Turns one hook call into the session records that describe it. Holds no state: any number of calls
// may run at once.

#include <cstddef>
#include <vector>

#include "tidewright/src/hooks/hook_event.hpp"
#include "tidewright/src/parser/session_record.hpp"

namespace tw {

// What a record keeps of each text a peer sent, in bytes: longer texts are cut with a mark
// (`cut_text_with_mark`). Names and ids (session, tool use, agent, tool name, agent type, stop
// reason, the user's e-mail address):
inline constexpr std::size_t kHookNameLimit = 256;
// Paths (the project directory, a tool's path) and a tool's command, pattern and description:
inline constexpr std::size_t kHookTextLimit = 4096;
// (The last assistant message, the tool input's JSON and the tool's result keep the limits the
// transcript reader gives them, `text_limits.hpp`.)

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
