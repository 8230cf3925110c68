/*
 * Turns the lines of a rollout file into session records, turn by turn. parse_line picks a handler
 * by line type: context lines update the session facts that new messages and tool calls copy, and
 * response items add records or waiting calls to open_turn. A call becomes a record when its
 * output arrives or its turn ends. Records come out only through close_turn, since only then are
 * the turn's token use and reasoning known for its last assistant message. read_codex_lines feeds
 * lines in file order and notes the point after the last closed turn, where resume can continue.
 */
#include "tidewright/src/parser/codex_session_parser.hpp"

#include <algorithm>

#include "platform/json/json_writer.hpp"
#include "platform/text/utf8.hpp"
#include "tidewright/src/parser/codex_line.hpp"
#include "tidewright/src/parser/json_values.hpp"
#include "tidewright/src/parser/ondemand_json.hpp"
#include "tidewright/src/parser/text_limits.hpp"

namespace tw {

namespace {

constexpr const char* kTextContentTypes = R"(["text"])";

// User texts that Codex writes itself and that are not prompts.
constexpr std::string_view kInjectedUserPrefixes[] = {"<environment_context>", "<user_instructions>",
                                                      "<permissions instructions>"};

// Clamps at the 64-bit limits instead of overflowing, which would be undefined for signed
// integers. Subtracting a negative number can only overflow upwards, a positive one only
// downwards.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

Timestamp line_timestamp(const std::optional<std::string_view>& text) {
  if (!text) return plat::kUnixEpoch;
  return plat::parse_rfc3339(*text).value_or(plat::kUnixEpoch);
}

// `content_types` with "thinking" added once; a list that cannot be read becomes ["thinking"].
std::string with_thinking(const OptText& content_types) {
  std::vector<std::string> types;
  bool readable = false;
  if (content_types) {
    if (auto parsed = plat::json::parse(*content_types); parsed && parsed->is_array()) {
      // One element that is not a string makes the whole list unreadable, so no partial list is
      // kept. The usual ["text"] becomes ["text","thinking"].
      readable = std::all_of(parsed->items.begin(), parsed->items.end(), [](const JsonValue& v) { return v.is_string(); });
      if (readable) {
        for (const auto& v : parsed->items) types.push_back(v.text);
      }
    }
  }
  if (!readable) types.clear();
  if (std::find(types.begin(), types.end(), "thinking") == types.end()) types.emplace_back("thinking");
  return plat::json::to_compact_sorted(plat::json::SortedJson(types));
}

}  // namespace

CodexSessionParser::CodexSessionParser(std::string session_id, std::string user_id)
    : session_id(std::move(session_id)), user_id(std::move(user_id)) {}

CodexSessionParser CodexSessionParser::resume(std::string session_id, std::string user_id,
                                              const CodexResumeState& state) {
  CodexSessionParser p(std::move(session_id), std::move(user_id));
  // An empty stored id or project path does not overwrite what the new parser already has, such as
  // the session id passed in.
  if (!state.session_id.empty()) p.session_id = state.session_id;
  if (!state.project_path.empty()) p.project_path = state.project_path;
  p.git_branch = state.git_branch;
  p.cli_version = state.cli_version;
  p.model = state.model;
  p.reasoning_effort = state.reasoning_effort;
  p.last_uuid = state.last_uuid;
  p.open_turn.open_turn_id = state.open_turn_id;
  p.totals = {state.cum_input, state.cum_cached, state.cum_output, state.cum_reasoning};
  return p;
}

// Waiting calls and collected records of the open turn are not part of the state. It therefore
// fits only an offset just after a turn closed. The open turn's id is included because the line
// that named it may lie before that offset.
CodexResumeState CodexSessionParser::resume_state(std::uint64_t safe_offset) const {
  CodexResumeState s;
  s.safe_offset = safe_offset;
  s.session_id = session_id;
  s.project_path = project_path;
  s.git_branch = git_branch;
  s.cli_version = cli_version;
  s.model = model;
  s.reasoning_effort = reasoning_effort;
  s.last_uuid = last_uuid;
  s.open_turn_id = open_turn.open_turn_id;
  s.cum_input = totals.input;
  s.cum_cached = totals.cached;
  s.cum_output = totals.output;
  s.cum_reasoning = totals.reasoning;
  return s;
}

// Built from the session, the line's offset and a counter within the line, such as "abc:120:0", so
// reading the same line again from the same state gives the same id.
std::string CodexSessionParser::next_message_id() {
  return session_id + ':' + std::to_string(line_offset_) + ':' + std::to_string(id_counter_++);
}

SessionRecord::Conversation CodexSessionParser::new_message(const std::string& msg_type, Timestamp ts) {
  SessionRecord::Conversation c;
  c.session_id = session_id;
  c.message_uuid = next_message_id();
  c.parent_uuid = last_uuid;
  // Each message becomes the parent of the next one. Tool calls take an id as well but leave this
  // chain alone.
  last_uuid = c.message_uuid;
  c.ts = ts;
  c.msg_type = msg_type;
  c.role = msg_type;
  if (msg_type == "assistant") {
    c.model = model;
    c.reasoning_effort = reasoning_effort;
  }
  c.content_types = kTextContentTypes;
  c.cc_version = cli_version;
  c.project_path = project_path;
  c.git_branch = git_branch;
  c.request_id = open_turn.open_turn_id;
  c.user_id = user_id;
  c.agent_source = kCodexSource;
  return c;
}

SessionRecord::ToolCall CodexSessionParser::new_tool_call(Timestamp ts) {
  SessionRecord::ToolCall t;
  t.session_id = session_id;
  t.message_uuid = next_message_id();
  t.ts = ts;
  t.model = model;
  t.project_path = project_path;
  t.git_branch = git_branch;
  t.user_id = user_id;
  t.agent_source = kCodexSource;
  return t;
}

std::vector<SessionRecord> CodexSessionParser::close_turn(bool aborted, std::uint64_t offset) {
  line_offset_ = offset;
  // The turn is moved out and replaced before anything else, so the next turn starts empty. From
  // here on the closed turn's id is found only in `turn`.
  CodexTurn turn = std::move(open_turn);
  open_turn = CodexTurn{};
  std::vector<SessionRecord> records = std::move(turn.records);

  // Calls never answered, oldest first.
  std::vector<SessionRecord::ToolCall> pending;
  pending.reserve(turn.pending_calls.size());
  for (auto& [id, call] : turn.pending_calls) pending.push_back(std::move(call));
  // A stable sort keeps calls with equal times in the order in which the container gave them.
  std::stable_sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  for (auto& call : pending) records.emplace_back(std::move(call));

  std::optional<CodexTokenTotals> delta;
  // Codex reports running totals for the session, so the turn's own use is the difference from the
  // totals at the last close that had a report. With 1000 input tokens before and 1500 now, the
  // turn used 500. A turn without a report leaves the totals as they were.
  if (turn.usage) {
    delta = CodexTokenTotals{saturating_sub(turn.usage->input, totals.input),
                             saturating_sub(turn.usage->cached, totals.cached),
                             saturating_sub(turn.usage->output, totals.output),
                             saturating_sub(turn.usage->reasoning, totals.reasoning)};
    totals = *turn.usage;
  }

  const auto is_assistant = [](const SessionRecord& r) {
    const auto* c = r.get_if<SessionRecord::Conversation>();
    return c != nullptr && c->msg_type == "assistant";
  };
  // Token use needs an assistant message to carry it. If the turn has none and its input or output
  // changed, an empty message is added, stamped with the latest time among the records.
  if (delta && std::none_of(records.begin(), records.end(), is_assistant) &&
      !(delta->input == 0 && delta->output == 0)) {
    Timestamp latest = plat::kUnixEpoch;
    bool any = false;
    for (const auto& r : records) {
      const Timestamp ts = std::visit([](const auto& v) { return v.ts; }, r.value);
      if (!any || ts > latest) latest = ts;
      any = true;
    }
    auto synthetic = new_message("assistant", latest);
    // new_message took the id from open_turn, which has already been replaced, so the closed
    // turn's id is put back here.
    synthetic.request_id = turn.open_turn_id;
    synthetic.content_text.reset();
    synthetic.content_types.reset();
    records.emplace_back(std::move(synthetic));
  }

  auto last_assistant = std::find_if(records.rbegin(), records.rend(), is_assistant);
  if (last_assistant != records.rend()) {
    auto& msg = *last_assistant->get_if<SessionRecord::Conversation>();
    if (delta) {
      // The input total includes cached tokens, which are stored separately: a difference of 500
      // input and 300 cached gives 200 here and 300 as cache reads. Totals that went down would
      // give negative numbers, so each is held at 0.
      msg.input_tokens = std::max<std::int64_t>(saturating_sub(delta->input, delta->cached), 0);
      msg.output_tokens = std::max<std::int64_t>(delta->output, 0);
      msg.cache_read_tokens = std::max<std::int64_t>(delta->cached, 0);
      msg.reasoning_output_tokens = std::max<std::int64_t>(delta->reasoning, 0);
    }
    if (turn.reasoning_seen) msg.content_types = with_thinking(msg.content_types);
    if (aborted) msg.stop_reason = "aborted";
  }
  return records;
}

// A returned list means that a turn closed, even when the list is empty; none means that it goes
// on. read_codex_lines relies on this difference to move its safe offset.
std::optional<std::vector<SessionRecord>> CodexSessionParser::parse_line(std::string_view text, std::uint64_t offset) {
  thread_local CodexLine line;
  if (!read_codex_line(text, line)) return std::nullopt;
  line_offset_ = offset;
  // The counter restarts on each readable line; the line's offset keeps the ids of different lines
  // apart.
  id_counter_ = 0;
  const Timestamp ts = line_timestamp(line.timestamp);

  if (!line.type || !line.has_payload) return std::nullopt;
  const std::string_view type = *line.type;
  const CodexPayload& payload = line.payload;
  if (type == "session_meta") {
    session_meta(payload, ts);
  } else if (type == "turn_context") {
    return turn_context(payload, offset);
  } else if (type == "event_msg") {
    return event(payload, offset);
  } else if (type == "response_item") {
    response_item(payload, ts);
  }
  return std::nullopt;
}

void CodexSessionParser::session_meta(const CodexPayload& payload, Timestamp ts) {
  if (payload.id) session_id = std::string(*payload.id);
  if (payload.cwd) project_path = std::string(*payload.cwd);
  if (payload.cli_version) cli_version = std::string(*payload.cli_version);
  if (payload.git_branch) git_branch = std::string(*payload.git_branch);
  // The first message after this line gets this id as its parent. It must be made after session_id
  // is updated, since the id begins with it.
  last_uuid = next_message_id();

  SessionRecord::Session s;
  s.session_id = session_id;
  s.event_type = "start";
  s.ts = ts;
  s.project_path = project_path;
  s.git_branch = git_branch;
  s.cc_version = cli_version;
  s.user_id = user_id;
  s.agent_source = kCodexSource;
  open_turn.records.emplace_back(std::move(s));
}

std::optional<std::vector<SessionRecord>> CodexSessionParser::turn_context(const CodexPayload& payload,
                                                                         std::uint64_t offset) {
  std::optional<std::vector<SessionRecord>> closed;
  if (payload.turn_id) {
    if (!open_turn.open_turn_id) {
      open_turn.open_turn_id = std::string(*payload.turn_id);
    } else if (*open_turn.open_turn_id != *payload.turn_id) {
      // Close before the new path, model and effort are taken over below: a message added by
      // close_turn must carry the values of the turn that ended.
      closed = close_turn(false, offset);
      open_turn.open_turn_id = std::string(*payload.turn_id);
    }
  }
  if (payload.cwd) project_path = std::string(*payload.cwd);
  if (payload.model) model = std::string(*payload.model);
  if (payload.effort) reasoning_effort = std::string(*payload.effort);
  return closed;
}

std::optional<std::vector<SessionRecord>> CodexSessionParser::event(const CodexPayload& payload,
                                                                  std::uint64_t offset) {
  if (!payload.type) return std::nullopt;
  const std::string_view type = *payload.type;

  if (type == "token_count") {
    // Totals are cumulative, so a later report simply replaces an earlier one in the same turn.
    if (payload.total_token_usage) open_turn.usage = *payload.total_token_usage;
  } else if (type == "task_started") {
    std::optional<std::vector<SessionRecord>> closed;
    if (open_turn.holds_anything()) closed = close_turn(false, offset);
    if (payload.turn_id) open_turn.open_turn_id = std::string(*payload.turn_id);
    return closed;
  } else if (type == "turn_aborted") {
    return close_turn(true, offset);
  } else if (type == "task_complete") {
    return close_turn(false, offset);
  } else if (type == "patch_apply_end") {
    // This only amends a call that still waits for its output. Once the output has moved the call
    // into the records, the event finds nothing and is ignored.
    auto call = open_turn.pending_calls.find(std::string(payload.call_id.value_or("")));
    if (call == open_turn.pending_calls.end()) return std::nullopt;
    if (payload.success) {
      call->second.tool_result_is_error = !*payload.success;
      call->second.tool_result_status = *payload.success ? "success" : "error";
    }
    // Replaces the path that was taken from the patch text when the call was made.
    if (payload.smallest_change) call->second.tool_input_path = std::string(*payload.smallest_change);
  }
  return std::nullopt;
}

void CodexSessionParser::response_item(const CodexPayload& payload, Timestamp ts) {
  if (!payload.type) return;
  const std::string_view type = *payload.type;

  if (type == "message") {
    const std::string_view role = payload.role.value_or("");
    const auto& text = payload.content_text;
    if (role == "assistant") {
      // An assistant message is kept even without text, so it can still receive the turn's token
      // counts.
      auto msg = new_message("assistant", ts);
      if (text) msg.content_text = cut_text(*text, kMessageTextLimit);
      open_turn.records.emplace_back(std::move(msg));
    } else if (role == "user") {
      // Dropped texts return before new_message, so they neither use up an id nor become the
      // parent of the next message.
      if (!text || text->empty()) return;
      for (std::string_view prefix : kInjectedUserPrefixes) {
        if (text->starts_with(prefix)) return;
      }
      auto msg = new_message("user", ts);
      msg.content_text = cut_text(*text, kMessageTextLimit);
      open_turn.records.emplace_back(std::move(msg));
    }
  } else if (type == "reasoning") {
    open_turn.reasoning_seen = true;
  } else if (type == "function_call" || type == "custom_tool_call") {
    const bool custom = type == "custom_tool_call";
    std::string call_id(payload.call_id.value_or(""));
    const std::string_view name = payload.name.value_or("unknown");
    const std::string_view input = (custom ? payload.input : payload.arguments).value_or("");
    auto call = new_tool_call(ts);
    call.tool_use_id = call_id;
    call.tool_name = std::string(name);
    // A function call carries its arguments as JSON text, from which the command is read, while a
    // custom call's input is the patch itself. Other names are kept as they stand.
    if (!custom && name == "exec_command") {
      call.tool_name = "Bash";
      call.tool_input_command = ondemand_json::object_text_member(input, "cmd");
    } else if (custom && name == "apply_patch") {
      call.tool_name = "Edit";
      call.tool_input_path = summarize_apply_patch(input);
    }
    call.tool_input_json = cut_text(input, kToolInputJsonLimit);
    // A second call with the same id replaces the waiting one, which then never becomes a record.
    open_turn.pending_calls.insert_or_assign(std::move(call_id), std::move(call));
  } else if (type == "function_call_output" || type == "custom_tool_call_output") {
    const bool custom = type == "custom_tool_call_output";
    const std::string_view output = payload.output.value_or("");
    const auto exit_code = codex_exit_code(output, custom ? "Exit code: " : "Process exited with code ");
    call_outcome(std::string(payload.call_id.value_or("")), output, exit_code, ts);
  }
}

void CodexSessionParser::call_outcome(const std::string& call_id, std::string_view output,
                                      std::optional<std::int64_t> exit_code, Timestamp ts) {
  auto pending = open_turn.pending_calls.find(call_id);
  if (pending == open_turn.pending_calls.end()) return;
  SessionRecord::ToolCall call = std::move(pending->second);
  open_turn.pending_calls.erase(pending);

  call.tool_result_content = cut_text(output, kToolResultLimit);
  // A result already set by patch_apply_end takes precedence over the exit code. With neither, the
  // error flag and status stay unset.
  if (!call.tool_result_is_error && exit_code) {
    const bool error = *exit_code != 0;
    call.tool_result_is_error = error;
    call.tool_result_status = error ? "error" : "success";
  }
  const std::int64_t ms = plat::whole_millis_between(call.ts, ts);
  // The duration stays unset when it is not positive, for example when the output line has no
  // readable time and so counts as the epoch.
  if (ms > 0) call.duration_ms = ms;
  open_turn.records.emplace_back(std::move(call));
}

// With start 0 and lines of 100, 200 and 300 bytes, of which the second closes a turn, safe_offset
// is 300 and end_offset 600. The last line then belongs to a turn still open in the parser. On a
// read error no result is returned, though the parser has already taken in the earlier lines.
plat::Result<CodexLinesRead> read_codex_lines(const CodexLineSource& next_line, std::uint64_t start,
                                              CodexSessionParser& parser) {
  CodexLinesRead result;
  result.safe_offset = start;
  std::uint64_t offset = start;
  for (;;) {
    auto line = next_line();
    if (!line) return plat::fail(line.error());
    if (!*line) break;
    const std::uint64_t line_start = offset;
    // Offsets are sums of line sizes, so the source must return each line with its newline;
    // otherwise every later offset and message id would shift.
    offset += (*line)->size();
    // A line that is not valid UTF-8 is reported by its start and skipped, but its bytes still
    // count.
    if (!plat::is_valid_utf8(**line)) {
      result.invalid_lines.push_back(line_start);
      continue;
    }
    if (auto closed = parser.parse_line(**line, line_start)) {
      for (auto& r : *closed) result.records.push_back(std::move(r));
      result.safe_offset = offset;
      // Taken right after the close, while the parser's state matches this offset exactly; the
      // next line may change it.
      result.snapshot = parser.resume_state(offset);
    }
  }
  result.end_offset = offset;
  return result;
}

plat::Result<CodexLinesRead> read_codex_lines(std::istream& in, std::uint64_t start, CodexSessionParser& parser) {
  std::string line;
  return read_codex_lines(
      [&]() -> plat::Result<std::optional<std::string_view>> {
        // Needed for the end of the file: once the stream has hit it, getline fails without
        // touching the string, and an unterminated last line would be returned again and again.
        line.clear();
        std::getline(in, line);
        if (in.bad()) return plat::fail("failed to read the Codex session file", plat::ErrorKind::Io);
        if (in.eof() && line.empty()) return std::optional<std::string_view>();
        // getline removes the newline, so it is put back to keep the byte count right. An
        // unterminated last line "abc" counts 3 bytes, not 4.
        if (!in.eof()) line += '\n';
        return std::optional<std::string_view>(line);
      },
      start, parser);
}

}  // namespace tw
