#include "tidewright/src/hooks/hook_processor.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "platform/text/shown_text.hpp"
#include "tidewright/src/hooks/random_uuid.hpp"
#include "tidewright/src/parser/json_values.hpp"
#include "tidewright/src/parser/text_limits.hpp"

namespace tw {

namespace {

// The values every record of one call shares.
struct CommonValues {
  Timestamp now;
  std::string session;
  std::string user;
  std::string project;
};

Timestamp utc_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::int64_t seconds = nanos / 1'000'000'000;
  return Timestamp{seconds, static_cast<std::uint32_t>(nanos - seconds * 1'000'000'000)};
}

// Which column a tool's input summary fills, and the keys of the input it is taken from.
struct SummaryRule {
  OptText SessionRecord::ToolCall::*column;
  std::string_view key;
  std::string_view fallback_key;
};

std::optional<SummaryRule> summary_rule(std::string_view tool_name) {
  using TC = SessionRecord::ToolCall;
  static constexpr std::string_view kCommand[] = {"Bash", "bash"};
  static constexpr std::string_view kPath[] = {"Read", "read", "Edit", "edit", "Write", "write"};
  static constexpr std::string_view kPattern[] = {"Grep", "grep", "Glob", "glob"};
  static constexpr std::string_view kDescription[] = {"Agent", "agent", "Skill", "skill"};
  auto in = [&](const auto& names) { return std::find(std::begin(names), std::end(names), tool_name) != std::end(names); };
  if (in(kCommand)) return SummaryRule{&TC::tool_input_command, "command", {}};
  if (in(kPath)) return SummaryRule{&TC::tool_input_path, "file_path", "path"};
  if (in(kPattern)) return SummaryRule{&TC::tool_input_pattern, "pattern", {}};
  if (in(kDescription)) return SummaryRule{&TC::tool_input_description, "description", "skill"};
  return std::nullopt;
}

std::string name_field(std::string_view text) { return cut_text_with_mark(text, kHookNameLimit); }

OptText optional_name_field(const OptText& text) {
  if (!text) return std::nullopt;
  return name_field(*text);
}

// The first listed key the input object has decides; its value counts only when it is a string.
void summarize_tool_input(SessionRecord::ToolCall& call, const JsonValue& input) {
  const auto rule = summary_rule(call.tool_name);
  if (!rule || !input.is_object()) return;
  std::string_view key = rule->key;
  if (input.find(key) == nullptr && !rule->fallback_key.empty()) key = rule->fallback_key;
  if (auto text = json_text_member(input, key)) call.*(rule->column) = cut_text_with_mark(*text, kHookTextLimit);
}

// The texts of the content blocks of type "text" in `blocks`, joined by line feeds, as the transcript
// reader takes a tool result's text; none when there is no such block.
std::optional<std::string> text_blocks(const JsonValue& blocks) {
  std::optional<std::string> joined;
  for (const JsonValue& block : blocks.items) {
    if (json_text_member(block, "type") != "text") continue;
    auto text = json_text_member(block, "text");
    if (!text) continue;
    if (joined) {
      *joined += '\n';
      *joined += *text;
    } else {
      joined = std::move(text);
    }
  }
  return joined;
}

// A result's own text: a string, an array of text blocks, or an object whose `content` is either.
std::optional<std::string> result_text(const JsonValue& value) {
  if (value.is_string()) return value.text;
  if (value.is_array()) return text_blocks(value);
  if (const JsonValue* content = json_member(value, "content")) {
    if (content->is_string()) return content->text;
    if (content->is_array()) return text_blocks(*content);
  }
  return std::nullopt;
}

// `tool_output` when the body has it; else the `tool_response` Claude Code sends, as its text when it
// has one and as compact JSON otherwise.
std::optional<std::string> tool_result(HookEvent& event) {
  if (event.tool_output) return std::move(event.tool_output);
  if (!event.tool_response) return std::nullopt;
  if (auto text = result_text(*event.tool_response)) return text;
  return compact_json(*event.tool_response);
}

SessionRecord::Conversation stop_record(HookEvent& event, const CommonValues& common) {
  SessionRecord::Conversation c;
  c.session_id = common.session;
  c.message_uuid = new_uuid_v4();
  c.ts = common.now;
  c.msg_type = "assistant";
  c.role = "assistant";
  c.content_text = cut_text(*event.last_assistant_message, kMessageTextLimit);
  c.stop_reason = optional_name_field(event.stop_reason);
  // A subagent's call carries its id, as its transcript lines do.
  if (event.agent_id) {
    c.is_subagent = true;
    c.agent_id = optional_name_field(event.agent_id);
  }
  c.project_path = common.project;
  c.user_id = common.user;
  c.agent_source = kClaudeCodeSource;
  return c;
}

SessionRecord::ToolCall tool_call_record(HookEvent& event, const CommonValues& common) {
  SessionRecord::ToolCall t;
  t.session_id = common.session;
  t.message_uuid = new_uuid_v4();
  t.tool_use_id = event.tool_use_id ? name_field(*event.tool_use_id) : new_uuid_v4();
  t.ts = common.now;
  t.tool_name = event.tool_name ? name_field(*event.tool_name) : "unknown";
  if (event.tool_input) {
    summarize_tool_input(t, *event.tool_input);
    // None for an input holding a number beyond the range of a double, which cannot be written back.
    if (auto json = compact_json(*event.tool_input)) t.tool_input_json = cut_text(*json, kToolInputJsonLimit);
  }
  if (auto result = tool_result(event)) t.tool_result_content = cut_text(*result, kToolResultLimit);
  t.tool_result_status = "success";
  // The tool-call table has no agent column; it tells subagent calls apart as transcripts do.
  if (event.agent_id) t.is_subagent = true;
  t.project_path = common.project;
  t.user_id = common.user;
  t.agent_source = kClaudeCodeSource;
  return t;
}

SessionRecord::Session session_record(std::string event_type, const CommonValues& common) {
  SessionRecord::Session s;
  s.session_id = common.session;
  s.event_type = std::move(event_type);
  s.ts = common.now;
  s.project_path = common.project;
  s.user_id = common.user;
  s.agent_source = kClaudeCodeSource;
  return s;
}

SessionRecord::Subagent subagent_record(HookEvent& event, const CommonValues& common) {
  SessionRecord::Subagent s;
  s.parent_session_id = common.session;
  s.agent_id = event.agent_id ? name_field(*event.agent_id) : new_uuid_v4();
  s.agent_type = event.agent_type ? name_field(*event.agent_type) : "unknown";
  s.ts = common.now;
  s.project_path = common.project;
  s.user_id = common.user;
  return s;
}

}  // namespace

std::vector<SessionRecord> process_hook_event(HookEvent event, const HookContext& context) {
  const CommonValues common{
      utc_now(),
      name_field(event.session_id ? *event.session_id : context.session_id),
      context.user_email ? name_field(*context.user_email) : "unknown",
      cut_text_with_mark(context.project_dir, kHookTextLimit),
  };

  const std::string& name = event.hook_event_name;
  std::vector<SessionRecord> records;
  if (name == "Stop") {
    if (event.last_assistant_message) records.emplace_back(stop_record(event, common));
  } else if (name == "PostToolUse") {
    records.emplace_back(tool_call_record(event, common));
  } else if (name == "SessionStart") {
    records.emplace_back(session_record("start", common));
  } else if (name == "SessionEnd") {
    records.emplace_back(session_record("end", common));
  } else if (name == "SubagentStart" || name == "SubagentStop") {
    records.emplace_back(subagent_record(event, common));
  } else if (name != "UserPromptSubmit") {
    // The name is the peer's own text: the log shows it on one line, escaped and cut.
    spdlog::warn("Unknown hook event: {}", plat::shown_text(name, plat::kQuotedTextLimit));
  }
  return records;
}

}  // namespace tw
