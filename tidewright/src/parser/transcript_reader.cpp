#include "tidewright/src/parser/transcript_reader.hpp"

#include <algorithm>

#include "platform/json/json_writer.hpp"
#include "tidewright/src/parser/record_time.hpp"
#include "tidewright/src/parser/text_limits.hpp"

namespace tw {

namespace {

// The distinct content-block types of a message in order of first appearance, and its texts.
struct MessageContent {
  std::vector<std::string> types;
  std::vector<std::string> texts;
  bool has_tool_result = false;

  void add_type(std::string type) {
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(std::move(type));
  }

  OptText content_types() const {
    if (types.empty()) return std::nullopt;
    return plat::json::to_compact_sorted(plat::json::SortedJson(types));
  }

  OptText content_text() const {
    if (texts.empty()) return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += texts[i];
    }
    return cut_text(joined, kMessageTextLimit);
  }
};

std::string block_type(const JsonValue& block) { return json_text_or(&block, "type", ""); }

OptFlag subagent_flag(const TranscriptContext& ctx) { return ctx.is_subagent ? OptFlag(true) : std::nullopt; }

// A conversation record with the fields every message line shares.
SessionRecord::Conversation base_message(const JsonValue& line, const TranscriptContext& ctx, Timestamp ts,
                                         std::string msg_type) {
  SessionRecord::Conversation c;
  c.session_id = ctx.session_id;
  c.message_uuid = json_text_or(&line, "uuid", "");
  c.parent_uuid = json_text_member(line, "parentUuid");
  c.ts = ts;
  c.msg_type = std::move(msg_type);
  c.is_sidechain = json_flag_member(line, "isSidechain");
  c.is_subagent = subagent_flag(ctx);
  c.agent_id = ctx.agent_id;
  c.user_type = json_text_member(line, "userType");
  c.cc_version = ctx.version;
  c.project_path = ctx.project_path;
  c.git_branch = ctx.git_branch;
  c.user_id = ctx.user_id;
  c.agent_source = kClaudeCodeSource;
  return c;
}

// The text of a tool result's `content`: a string as it is, or the texts of its "text" items joined
// by line feeds.
OptText tool_result_text(const JsonValue* content) {
  if (content == nullptr) return std::nullopt;
  if (content->is_string()) return content->text;
  if (!content->is_array()) return std::nullopt;
  std::vector<const std::string*> parts;
  for (const auto& item : content->items) {
    if (json_text_member(item, "type") != "text") continue;
    const JsonValue* text = json_member(item, "text");
    if (text != nullptr && text->is_string()) parts.push_back(&text->text);
  }
  if (parts.empty()) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += *parts[i];
  }
  return joined;
}

// Which input key a tool's summary field is filled from, and its fallback key.
struct SummaryRule {
  OptText SessionRecord::ToolCall::*field;
  const char* key;
  const char* fallback_key;
};

std::optional<SummaryRule> summary_rule(std::string_view name) {
  using TC = SessionRecord::ToolCall;
  static constexpr std::string_view kCommand[] = {"Bash", "bash"};
  static constexpr std::string_view kPath[] = {"Read", "read", "Edit", "edit", "Write", "write", "NotebookEdit"};
  static constexpr std::string_view kPattern[] = {"Grep", "grep", "Glob", "glob", "ToolSearch"};
  static constexpr std::string_view kDescription[] = {"Agent", "agent", "Skill", "skill"};
  auto in = [&](const auto& names) { return std::find(std::begin(names), std::end(names), name) != std::end(names); };
  if (in(kCommand)) return SummaryRule{&TC::tool_input_command, "command", nullptr};
  if (in(kPath)) return SummaryRule{&TC::tool_input_path, "file_path", "path"};
  if (in(kPattern)) return SummaryRule{&TC::tool_input_pattern, "pattern", "query"};
  if (in(kDescription)) return SummaryRule{&TC::tool_input_description, "description", "skill"};
  return std::nullopt;
}

void summarize_tool_input(SessionRecord::ToolCall& call, const JsonValue* input) {
  if (input == nullptr) return;
  if (auto json = compact_json(*input)) call.tool_input_json = cut_text(*json, kToolInputJsonLimit);
  const auto rule = summary_rule(call.tool_name);
  if (!rule) return;
  const char* key = rule->key;
  if (json_member(input, key) == nullptr && rule->fallback_key != nullptr) key = rule->fallback_key;
  call.*(rule->field) = json_text_member(input, key);
}

SessionRecord::ToolCall pending_tool_call(const JsonValue& block, const TranscriptContext& ctx,
                                          const SessionRecord::Conversation& message) {
  SessionRecord::ToolCall call;
  call.session_id = ctx.session_id;
  call.message_uuid = message.message_uuid;
  call.tool_use_id = json_text_or(&block, "id", "");
  call.ts = message.ts;
  call.tool_name = json_text_or(&block, "name", "unknown");
  summarize_tool_input(call, json_member(block, "input"));
  call.model = message.model;
  call.project_path = ctx.project_path;
  call.git_branch = ctx.git_branch;
  call.is_subagent = subagent_flag(ctx);
  call.user_id = ctx.user_id;
  call.agent_source = kClaudeCodeSource;
  return call;
}

void update_context(const JsonValue& line, TranscriptContext& ctx) {
  if (auto v = json_text_member(line, "version")) ctx.version = std::move(v);
  if (auto v = json_text_member(line, "gitBranch")) ctx.git_branch = std::move(v);
  if (auto v = json_text_member(line, "cwd")) ctx.project_path = std::move(*v);
  if (auto v = json_text_member(line, "agentId")) {
    ctx.agent_id = std::move(v);
    ctx.is_subagent = true;
  }
}

void user_line(const JsonValue& line, TranscriptContext& ctx, Timestamp ts, std::vector<SessionRecord>& out) {
  const JsonValue* message = json_member(line, "message");
  auto conv = base_message(line, ctx, ts, "user");
  conv.role = json_text_member(message, "role");

  MessageContent content;
  const JsonValue* body = json_member(message, "content");
  if (body != nullptr && body->is_string()) {
    content.texts.push_back(body->text);
    content.add_type("text");
  } else if (body != nullptr && body->is_array()) {
    for (const auto& block : body->items) {
      std::string type = block_type(block);
      if (type == "text") {
        if (auto text = json_text_member(block, "text")) content.texts.push_back(std::move(*text));
      } else if (type == "tool_result") {
        content.has_tool_result = true;
        const std::string id = json_text_or(&block, "tool_use_id", "");
        const OptFlag is_error = json_flag_member(block, "is_error");
        const OptText result = tool_result_text(json_member(block, "content"));
        auto pending = ctx.pending_tool_calls.find(id);
        if (pending != ctx.pending_tool_calls.end()) {
          SessionRecord::ToolCall call = std::move(pending->second);
          ctx.pending_tool_calls.erase(pending);
          if (result) call.tool_result_content = cut_text(*result, kToolResultLimit);
          call.tool_result_is_error = is_error;
          call.tool_result_status = is_error.value_or(false) ? "error" : "success";
          const std::int64_t ms = plat::whole_millis_between(call.ts, ts);
          if (ms > 0) call.duration_ms = ms;
          out.emplace_back(std::move(call));
        }
      }
      content.add_type(std::move(type));
    }
  }

  if (content.has_tool_result && content.texts.empty()) return;
  conv.content_text = content.content_text();
  conv.content_types = content.content_types();
  out.emplace_back(std::move(conv));
}

void assistant_line(const JsonValue& line, TranscriptContext& ctx, Timestamp ts, std::vector<SessionRecord>& out) {
  const JsonValue* message = json_member(line, "message");
  const JsonValue* usage = json_member(message, "usage");
  auto conv = base_message(line, ctx, ts, "assistant");
  conv.request_id = json_text_member(line, "requestId");
  conv.role = json_text_member(message, "role");
  conv.model = json_text_member(message, "model");
  conv.stop_reason = json_text_member(message, "stop_reason");
  conv.input_tokens = json_integer_member(usage, "input_tokens");
  conv.output_tokens = json_integer_member(usage, "output_tokens");
  conv.cache_write_tokens = json_integer_member(usage, "cache_creation_input_tokens");
  conv.cache_read_tokens = json_integer_member(usage, "cache_read_input_tokens");
  conv.service_tier = json_text_member(usage, "service_tier");

  MessageContent content;
  const JsonValue* body = json_member(message, "content");
  if (body != nullptr && body->is_array()) {
    for (const auto& block : body->items) {
      std::string type = block_type(block);
      if (type == "text") {
        if (auto text = json_text_member(block, "text")) content.texts.push_back(std::move(*text));
      } else if (type == "tool_use") {
        auto call = pending_tool_call(block, ctx, conv);
        std::string id = call.tool_use_id;
        ctx.pending_tool_calls.insert_or_assign(std::move(id), std::move(call));
      }
      content.add_type(std::move(type));
    }
  }
  conv.content_text = content.content_text();
  conv.content_types = content.content_types();
  out.emplace_back(std::move(conv));
}

void system_line(const JsonValue& line, const TranscriptContext& ctx, Timestamp ts, std::vector<SessionRecord>& out) {
  auto conv = base_message(line, ctx, ts, "system");
  conv.role = "system";
  const JsonValue* body = json_member(json_member(line, "message"), "content");
  if (body != nullptr && body->is_string()) conv.content_text = cut_text(body->text, kMessageTextLimit);
  conv.content_types = R"(["text"])";
  out.emplace_back(std::move(conv));
}

void progress_line(const JsonValue& line, const TranscriptContext& ctx, Timestamp ts, std::vector<SessionRecord>& out) {
  const JsonValue* data = json_member(line, "data");
  if (json_text_member(data, "type") != "hook_progress" || json_text_member(data, "hookEvent") != "SessionStart") {
    return;
  }
  SessionRecord::Session s;
  s.session_id = ctx.session_id;
  s.event_type = "start";
  s.ts = ts;
  s.project_path = ctx.project_path;
  s.git_branch = ctx.git_branch;
  s.cc_version = ctx.version;
  s.user_id = ctx.user_id;
  s.agent_source = kClaudeCodeSource;
  out.emplace_back(std::move(s));
}

}  // namespace

Timestamp parse_timestamp(const JsonValue& line) {
  const auto text = json_text_member(line, "timestamp");
  if (!text) return plat::kUnixEpoch;
  return parse_record_time(*text).value_or(plat::kUnixEpoch);
}

std::vector<SessionRecord> parse_session_line(std::string_view line, TranscriptContext& context) {
  std::vector<SessionRecord> out;
  const auto parsed = parse_json_line(line);
  if (!parsed || !parsed->is_object()) return out;
  update_context(*parsed, context);

  const auto type = json_text_member(*parsed, "type");
  if (!type) return out;
  if (*type == "user") {
    user_line(*parsed, context, parse_timestamp(*parsed), out);
  } else if (*type == "assistant") {
    assistant_line(*parsed, context, parse_timestamp(*parsed), out);
  } else if (*type == "system") {
    system_line(*parsed, context, parse_timestamp(*parsed), out);
  } else if (*type == "progress") {
    progress_line(*parsed, context, parse_timestamp(*parsed), out);
  }
  return out;
}

}  // namespace tw
