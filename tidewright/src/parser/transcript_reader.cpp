/*
 * Turns transcript lines into session records, with TranscriptContext carrying state from one line
 * to the next. parse_line reads a line, updates the context and then picks a handler by line type.
 * An assistant line puts its tool uses into pending_tool_calls, and a later user line with the
 * matching result completes the call and moves it to the output, so lines must be fed in file
 * order. Calls that get no result stay in the context for the caller. Parsed texts are views that
 * last only until the next line, so whatever a record keeps is copied or moved into it.
 */
#include "tidewright/src/parser/transcript_reader.hpp"

#include "platform/json/json_string.hpp"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <variant>

#include "tidewright/src/parser/ondemand_json.hpp"
#include "tidewright/src/parser/record_time.hpp"
#include "tidewright/src/parser/text_limits.hpp"
#include "tidewright/src/parser/transcript_line.hpp"

namespace tw {

namespace {

constexpr std::size_t kBoundarySlack = 4;  // a UTF-8 character has at most 4 bytes

// The distinct content-block types of a message in order of first appearance, and its texts joined by
// line feeds (only as much of them as the cut keeps).
struct MessageContent {
  // The list of the calling thread, kept for its capacity (a message is read whole before the next).
  std::vector<std::string_view>& types = cleared_types();
  std::string joined;
  bool has_text = false;
  bool has_tool_result = false;

  // Creating a MessageContent empties the list that every instance on the thread shares. Two alive
  // at once on one thread would overwrite each other, so a handler makes one per line. The entries
  // are views into the current line.
  static std::vector<std::string_view>& cleared_types() {
    thread_local std::vector<std::string_view> types;
    types.clear();
    return types;
  }

  void add_type(std::string_view type) {
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
  }

  void add_text(std::string_view text) {
    constexpr std::size_t cap = kMessageTextLimit + kBoundarySlack;
    // The separator goes in before each text but the first, even after an empty one: "a" and "b"
    // become "a\nb".
    if (has_text && joined.size() < cap) joined += '\n';
    has_text = true;
    // Checked again because the line feed may just have filled the last byte. It also keeps the
    // subtraction from wrapping below zero.
    if (joined.size() < cap) joined.append(text.substr(0, cap - joined.size()));
  }

  OptText content_types() const {
    // A message without blocks has no list at all, rather than an empty "[]".
    if (types.empty()) return std::nullopt;
    // One byte for the opening bracket, then for each type its length, two quotes and a comma or
    // the closing bracket. For text and tool_use that is 1 + 7 + 11 = 19, the exact length of
    // ["text","tool_use"]. Escaped characters would only make the string grow.
    std::size_t size = 1;
    for (const auto type : types) size += type.size() + 3;
    std::string out;
    out.reserve(size);
    out += '[';
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (i > 0) out += ',';
      plat::json::append_quoted(out, types[i]);
    }
    out += ']';
    return out;
  }

  // The joined text cut to the limit, handed over rather than copied (the content is used once).
  OptText take_content_text() {
    // A text that was present but empty gives an empty string, not an absent value.
    if (!has_text) return std::nullopt;
    joined.resize(plat::truncate_utf8(joined, kMessageTextLimit).size());
    return std::move(joined);
  }
};

// `field` set to a copy of `view`'s text, or emptied.
void put(OptText& field, const TextView& view) {
  if (view) {
    field.emplace(*view);
  } else {
    field.reset();
  }
}

// The flag is either true or unset, never false, so records of a main session carry no value here.
OptFlag subagent_flag(const TranscriptContext& ctx) { return ctx.is_subagent ? OptFlag(true) : std::nullopt; }

// A conversation record appended to `out` with the fields every message line shares; the rest are
// filled in place (a record default-constructs as a conversation).
SessionRecord::Conversation& base_message(const TranscriptLine& line, const TranscriptContext& ctx, Timestamp ts,
                                          const char* msg_type, std::vector<SessionRecord>& out) {
  // std::get below works on a default-constructed record only while Conversation is the first
  // alternative. If the order changed, it would throw at run time; this stops the build instead.
  static_assert(std::is_same_v<std::variant_alternative_t<0, SessionRecord::Value>, SessionRecord::Conversation>);
  // The reference points into the vector, so it holds only until the next record is appended to
  // `out`.
  SessionRecord::Conversation& c = std::get<SessionRecord::Conversation>(out.emplace_back().value);
  c.session_id = ctx.session_id;
  c.message_uuid.assign(line.uuid.value_or(""));
  put(c.parent_uuid, line.parent_uuid);
  c.ts = ts;
  c.msg_type = msg_type;
  c.is_sidechain = line.is_sidechain;
  c.is_subagent = subagent_flag(ctx);
  c.agent_id = ctx.agent_id;
  put(c.user_type, line.user_type);
  // Version, project, branch and agent come from the context rather than the line, so a line that
  // omits them gets the last values seen.
  c.cc_version = ctx.version;
  c.project_path = ctx.project_path;
  c.git_branch = ctx.git_branch;
  c.user_id = ctx.user_id;
  c.agent_source = kClaudeCodeSource;
  return c;
}

// Which input key a tool's summary field is filled from, and its fallback key.
struct SummaryRule {
  // A pointer to member lets one assignment fill whichever summary field the rule names.
  OptText SessionRecord::ToolCall::*field;
  std::string_view key;
  std::string_view fallback_key;
};

// Names are matched exactly, with the known spellings listed. A tool outside the lists gets no
// summary field, though its input JSON is still kept.
std::optional<SummaryRule> summary_rule(std::string_view name) {
  using TC = SessionRecord::ToolCall;
  static constexpr std::string_view kCommand[] = {"Bash", "bash"};
  static constexpr std::string_view kPath[] = {"Read", "read", "Edit", "edit", "Write", "write", "NotebookEdit"};
  static constexpr std::string_view kPattern[] = {"Grep", "grep", "Glob", "glob", "ToolSearch"};
  static constexpr std::string_view kDescription[] = {"Agent", "agent", "Skill", "skill"};
  auto in = [&](const auto& names) { return std::find(std::begin(names), std::end(names), name) != std::end(names); };
  if (in(kCommand)) return SummaryRule{&TC::tool_input_command, "command", {}};
  if (in(kPath)) return SummaryRule{&TC::tool_input_path, "file_path", "path"};
  if (in(kPattern)) return SummaryRule{&TC::tool_input_pattern, "pattern", "query"};
  if (in(kDescription)) return SummaryRule{&TC::tool_input_description, "description", "skill"};
  return std::nullopt;
}

// Fills `call`, a fresh record, with a tool use waiting for its result.
void fill_pending_tool_call(SessionRecord::ToolCall& call, const ContentBlock& block, const TranscriptContext& ctx,
                            const SessionRecord::Conversation& message) {
  call.session_id = ctx.session_id;
  // The identity, time and model are copied from the conversation record, so the caller must have
  // filled those before this call.
  call.message_uuid = message.message_uuid;
  call.tool_use_id.assign(block.id.value_or(""));
  call.ts = message.ts;
  call.tool_name.assign(block.name.value_or("unknown"));
  if (block.has_input) {
    // JSON with a number that could not be written back is left out rather than stored altered;
    // the summary below is still taken. The cut at 4096 bytes adds no mark, so a long input may
    // end in the middle of a value.
    if (block.input_json_faithful) call.tool_input_json = cut_text(block.input_json, kToolInputJsonLimit);
    if (const auto rule = summary_rule(call.tool_name)) {
      call.*(rule->field) = input_member_text(block, rule->key, rule->fallback_key);
    }
  }
  call.model = message.model;
  call.project_path = ctx.project_path;
  call.git_branch = ctx.git_branch;
  call.is_subagent = subagent_flag(ctx);
  call.user_id = ctx.user_id;
  call.agent_source = kClaudeCodeSource;
}

// `field` set to `text`, in the string it already has (lines repeat the same values).
void set_text(OptText& field, std::string_view text) {
  if (field) {
    field->assign(text);
  } else {
    field.emplace(text);
  }
}

// A member missing from the line leaves the earlier value standing. is_subagent is only ever
// switched on here: one line with an agent id marks all later records of this context.
void update_context(const TranscriptLine& line, TranscriptContext& ctx) {
  if (line.version) set_text(ctx.version, *line.version);
  if (line.git_branch) set_text(ctx.git_branch, *line.git_branch);
  if (line.cwd) ctx.project_path.assign(*line.cwd);
  if (line.agent_id) {
    set_text(ctx.agent_id, *line.agent_id);
    ctx.is_subagent = true;
  }
}

// Takes the line's tool-result texts over (each block is read once).
void user_line(TranscriptLine& line, TranscriptContext& ctx, Timestamp ts, std::vector<SessionRecord>& out) {
  // Completed tool calls are appended first, and the conversation record, if there is one, follows
  // them. A line with two results and a text thus gives two tool calls and then one message.
  TranscriptMessage& message = line.message;
  MessageContent content;
  if (message.content == TranscriptMessage::Content::kString) {
    content.add_text(*message.content_string);
    content.add_type("text");
  } else if (message.content == TranscriptMessage::Content::kArray) {
    for (std::size_t i = 0; i < message.block_count; ++i) {
      ContentBlock& block = message.blocks[i];
      const std::string_view type = block.type.value_or("");
      if (type == "text") {
        if (block.text) content.add_text(*block.text);
      } else if (type == "tool_result") {
        content.has_tool_result = true;
        // A result without an id is looked up under the empty string, the key that a tool use
        // without an id is stored under. A result that matches no waiting call gives no tool
        // record.
        auto pending = ctx.pending_tool_calls.find(block.tool_use_id.value_or(""));
        if (pending != ctx.pending_tool_calls.end()) {
          // Moved straight into its place in `out` and completed there.
          auto& call = std::get<SessionRecord::ToolCall>(out.emplace_back(std::move(pending->second)).value);
          // Erased only after its value has been moved out, since erasing destroys the entry. A
          // second result for the same id then finds nothing.
          ctx.pending_tool_calls.erase(pending);
          if (block.has_result_text) {
            // Cut where it is and handed over rather than copied.
            block.result_text.resize(plat::truncate_utf8(block.result_text, kToolResultLimit).size());
            call.tool_result_content = std::move(block.result_text);
          }
          call.tool_result_is_error = block.is_error;
          // A missing is_error counts as success for the status, while the flag itself stays
          // unset.
          call.tool_result_status = block.is_error.value_or(false) ? "error" : "success";
          const std::int64_t ms = plat::whole_millis_between(call.ts, ts);
          // A result stamped at or before its call leaves the duration unset. A call at 10:00:05
          // answered at 10:00:07.25 gives 2250.
          if (ms > 0) call.duration_ms = ms;
        }
      }
      // Runs for blocks of every type, so kinds that are not handled above still show in the list;
      // a block without a type adds an empty name.
      content.add_type(type);
    }
  }

  // A line that only returns tool results is no message of the user, so it ends here. One with
  // neither text nor a result, such as an image alone, still becomes a conversation.
  if (content.has_tool_result && !content.has_text) return;
  // Taken only now because the loop appends to `out`, which could move the records and leave an
  // earlier reference dangling.
  auto& conv = base_message(line, ctx, ts, "user", out);
  put(conv.role, message.role);
  conv.content_text = content.take_content_text();
  conv.content_types = content.content_types();
}

void assistant_line(const TranscriptLine& line, TranscriptContext& ctx, Timestamp ts,
                    std::vector<SessionRecord>& out) {
  const TranscriptMessage& message = line.message;
  // Nothing else is appended to `out` while `conv` is filled, so the reference stays valid.
  auto& conv = base_message(line, ctx, ts, "assistant", out);
  put(conv.request_id, line.request_id);
  put(conv.role, message.role);
  // Must come before the block loop, because each pending tool call copies the model from this
  // record.
  put(conv.model, message.model);
  put(conv.stop_reason, message.stop_reason);
  conv.input_tokens = message.input_tokens;
  conv.output_tokens = message.output_tokens;
  conv.cache_write_tokens = message.cache_creation_input_tokens;
  conv.cache_read_tokens = message.cache_read_input_tokens;
  put(conv.service_tier, message.service_tier);

  MessageContent content;
  if (message.content == TranscriptMessage::Content::kArray) {
    for (std::size_t i = 0; i < message.block_count; ++i) {
      const ContentBlock& block = message.blocks[i];
      const std::string_view type = block.type.value_or("");
      if (type == "text") {
        if (block.text) content.add_text(*block.text);
      } else if (type == "tool_use") {
        // Filled in its place in the map; a tool use of an id already waiting replaces it.
        auto [pending, fresh] = ctx.pending_tool_calls.try_emplace(std::string(block.id.value_or("")));
        // try_emplace leaves an existing entry as it was. Without this reset, a new tool use
        // without input would keep the old one's input JSON and summary.
        if (!fresh) pending->second = SessionRecord::ToolCall{};
        fill_pending_tool_call(pending->second, block, ctx, conv);
      }
      content.add_type(type);
    }
  }
  conv.content_text = content.take_content_text();
  conv.content_types = content.content_types();
}

void system_line(const TranscriptLine& line, const TranscriptContext& ctx, Timestamp ts,
                 std::vector<SessionRecord>& out) {
  auto& conv = base_message(line, ctx, ts, "system", out);
  // The role is fixed and not read from the message. The content types at the end are fixed as
  // well, whether or not a text was found.
  conv.role = "system";
  if (line.message.content == TranscriptMessage::Content::kString) {
    conv.content_text = cut_text(*line.message.content_string, kMessageTextLimit);
  }
  conv.content_types = R"(["text"])";
}

void progress_line(const TranscriptLine& line, const TranscriptContext& ctx, Timestamp ts,
                   std::vector<SessionRecord>& out) {
  // An absent member is an empty optional and never equals the text, so a line lacking either one
  // returns here too. Other hook events add no record.
  if (line.data_type != "hook_progress" || line.data_hook_event != "SessionStart") return;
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

Timestamp parse_timestamp(std::optional<std::string_view> timestamp) {
  // A missing time and an unreadable one both become the epoch, so each record has a time, and
  // callers cannot tell the two cases apart.
  if (!timestamp) return plat::kUnixEpoch;
  return parse_record_time(*timestamp).value_or(plat::kUnixEpoch);
}

std::vector<SessionRecord> parse_session_line(std::string_view text, TranscriptContext& context) {
  std::vector<SessionRecord> out;
  parse_session_line(text, context, out);
  return out;
}

namespace {

template <typename Text>
bool parse_line(Text text, TranscriptContext& context, std::vector<SessionRecord>& out) {
  // Kept per thread so that its strings and blocks are reused for the next line. The handlers must
  // finish with it before this thread parses again.
  thread_local TranscriptLine line;
  // Returns before the context is touched, so a broken line changes no state and adds no record.
  if (!read_transcript_line(text, line, kToolResultLimit)) return false;
  // Done before the handlers, so a line's own folder, branch and agent id already apply to its
  // records. It also comes before the type check, so lines that give no record still update the
  // context.
  update_context(line, context);

  // True means that the line was read as a JSON object, not that it produced a record.
  if (!line.type) return true;
  const std::string_view type = *line.type;
  if (type == "user") {
    user_line(line, context, parse_timestamp(line.timestamp), out);
  } else if (type == "assistant") {
    assistant_line(line, context, parse_timestamp(line.timestamp), out);
  } else if (type == "system") {
    system_line(line, context, parse_timestamp(line.timestamp), out);
  } else if (type == "progress") {
    progress_line(line, context, parse_timestamp(line.timestamp), out);
  }
  return true;
}

}  // namespace

void parse_session_line(std::string_view text, TranscriptContext& context, std::vector<SessionRecord>& out) {
  // The result is dropped here, so a caller of this overload cannot tell an unreadable line from
  // one without records. Records already in `out` are kept.
  parse_line(text, context, out);
}

bool parse_session_line(simdjson::padded_string_view text, TranscriptContext& context, std::vector<SessionRecord>& out) {
  return parse_line(text, context, out);
}

}  // namespace tw
