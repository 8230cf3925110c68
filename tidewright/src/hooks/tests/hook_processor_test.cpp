/*
 * Turns hook events, written as JSON bodies, into session records and checks each column, then
 * checks the queue that holds such records. An event passes through the JSON parser and
 * read_hook_event, and process_hook_event combines it with a HookContext that stands for what the
 * request headers said. Values in the body win over the context, and fixed defaults or fresh UUIDs
 * fill what neither gives. Long texts are cut under two regimes: message content, tool input JSON
 * and tool output are cut bare, while ids, names, paths and commands get a mark with the full
 * size.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/json/json_value.hpp"
#include "tidewright/src/hooks/hook_processor.hpp"
#include "tidewright/src/hooks/hook_record_queue.hpp"
#include "tidewright/src/parser/text_limits.hpp"
#include "tidewright/src/tables/session_tables.hpp"
#include "tidewright/src/hooks/tests/log_capture.hpp"

namespace tw {
namespace {

// Goes through two steps that can fail apart: the text may not be JSON, or it may be JSON that
// does not fit the event's fields. The text is printed in either case.
HookEvent event_from(const std::string& json) {
  auto doc = plat::json::parse(json);
  EXPECT_TRUE(doc.has_value()) << json;
  auto event = read_hook_event(*doc);
  EXPECT_TRUE(event.has_value()) << json;
  return *event;
}

// The session id here shows up in a record only when the body carries none, which lets a test tell
// the two sources apart by value.
HookContext context_with_email() {
  HookContext c;
  c.session_id = "header-session";
  c.project_dir = "/work/proj";
  c.user_email = "dev@example.com";
  return c;
}

// The fixed 4 is the UUID version and [89ab] the variant bits. regex_match must cover the whole
// string, so extra characters or upper-case digits fail.
bool is_uuid_v4(const std::string& s) {
  static const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(s, pattern);
}

// EXPECT macros do not stop the test, so an empty list or a record of another kind yields a
// default T here instead of a null dereference. The record is returned as a copy because callers
// pass a temporary vector.
template <typename T>
T only_record(const std::vector<SessionRecord>& records) {
  EXPECT_EQ(records.size(), 1u);
  const T* r = records.empty() ? nullptr : records[0].get_if<T>();
  EXPECT_NE(r, nullptr);
  return r ? *r : T{};
}

TEST(HookProcessor, StopMakesAnAssistantMessageCutAtACharacterBoundary) {
  // 7232 bytes over the 32768 that a message keeps. The size check below also shows that this cut
  // adds no mark.
  const std::string long_text(40000, 'a');
  auto c = only_record<SessionRecord::Conversation>(process_hook_event(
      event_from(R"({"hook_event_name":"Stop","session_id":"body-session","stop_reason":"end_turn",)"
                 R"("last_assistant_message":")" + long_text + "\"}"),
      context_with_email()));
  EXPECT_EQ(c.content_text->size(), 32768u);
  EXPECT_EQ(c.session_id, "body-session");  // the body's id wins over the header's
  EXPECT_TRUE(is_uuid_v4(c.message_uuid));
  EXPECT_EQ(c.msg_type, "assistant");
  EXPECT_EQ(c.role, "assistant");
  EXPECT_EQ(c.stop_reason, "end_turn");
  EXPECT_EQ(c.project_path, "/work/proj");
  EXPECT_EQ(c.user_id, "dev@example.com");
  EXPECT_EQ(c.agent_source, "claude_code");
  EXPECT_FALSE(c.model || c.parent_uuid || c.is_subagent || c.input_tokens || c.git_branch);

  // 32767 ASCII bytes, then a 3-byte character straddling the limit: cut before it.
  const std::string straddling = std::string(32767, 'b') + "\u20ac" + "tail";
  // The empty context also exercises the last fallback: with no id in the body or the context, the
  // session and user become "unknown".
  auto cut = only_record<SessionRecord::Conversation>(process_hook_event(
      event_from(R"({"hook_event_name":"Stop","last_assistant_message":")" + straddling + "\"}"), HookContext{}));
  EXPECT_EQ(*cut.content_text, std::string(32767, 'b'));
  EXPECT_EQ(cut.session_id, "unknown");
  EXPECT_EQ(cut.user_id, "unknown");
}

TEST(HookProcessor, EventsWithoutRecords) {
  testing::LogCapture log;
  // These are known events with nothing to store, so they must give no record and also stay silent
  // in the log.
  for (const char* body : {R"({"hook_event_name":"Stop"})", R"({"hook_event_name":"Stop","last_assistant_message":null})",
                           R"({"hook_event_name":"UserPromptSubmit","prompt":"hi"})"}) {
    EXPECT_TRUE(process_hook_event(event_from(body), HookContext{}).empty()) << body;
  }
  EXPECT_EQ(log.text(), "");
  // Event names are matched with their case, so "stop" is not Stop: its message is ignored and a
  // warning names the event.
  EXPECT_TRUE(process_hook_event(event_from(R"({"hook_event_name":"stop","last_assistant_message":"x"})"), HookContext{})
                  .empty());
  EXPECT_EQ(log.text(), "[warning] Unknown hook event: stop\n");
}

TEST(HookProcessor, ToolCallSummaryAndCompactInput) {
  auto t = only_record<SessionRecord::ToolCall>(process_hook_event(
      event_from(R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_use_id":"toolu_1",)"
                 R"("tool_input":{"timeout": 5000, "command": "ls -la \u00e9", "z": [1, {"b":2,"a":1}]},)"
                 R"("tool_output":"ok"})"),
      context_with_email()));
  EXPECT_EQ(t.session_id, "header-session");
  EXPECT_EQ(t.tool_use_id, "toolu_1");
  EXPECT_EQ(t.tool_name, "Bash");
  EXPECT_EQ(t.tool_input_command, "ls -la \u00e9");
  EXPECT_FALSE(t.tool_input_path || t.tool_input_pattern || t.tool_input_description);
  // The input is written anew, not copied: keys are sorted at every level, spaces are gone and the
  // escaped character appears as itself. So timeout, command, z becomes command, timeout, z, and
  // the inner b, a becomes a, b, while array order stays.
  EXPECT_EQ(t.tool_input_json, R"({"command":"ls -la )" "\u00e9" R"(","timeout":5000,"z":[1,{"a":1,"b":2}]})");
  EXPECT_EQ(t.tool_result_content, "ok");
  EXPECT_EQ(t.tool_result_status, "success");
  EXPECT_FALSE(t.tool_result_is_error || t.duration_ms || t.model || t.git_branch || t.is_subagent);
  EXPECT_TRUE(is_uuid_v4(t.message_uuid));
}

TEST(HookProcessor, ToolInputSummaryRules) {
  using TC = SessionRecord::ToolCall;
  struct Case {
    const char* tool_name;
    const char* input;
    // A pointer to member lets one loop check a different column of the record in each case.
    OptText TC::*column;
    OptText expected;
  };
  // For paths, file_path is looked at first and path only when file_path is absent. A file_path of
  // 7 is present but no string, so the column stays empty even though path holds "/p". An input
  // that is an array has no keys to look up and fills nothing.
  const Case cases[] = {
      {"Edit", R"({"file_path":7,"path":"/p"})", &TC::tool_input_path, std::nullopt},  // first key decides
      {"read", R"({"path":"/only/path"})", &TC::tool_input_path, "/only/path"},
      {"Glob", R"({"pattern":"**/*.cc","query":"q"})", &TC::tool_input_pattern, "**/*.cc"},
      {"Grep", R"({"query":"q"})", &TC::tool_input_pattern, std::nullopt},  // no fallback key for patterns
      {"Skill", R"({"skill":"pdf"})", &TC::tool_input_description, "pdf"},
      {"agent", R"({"description":"explore"})", &TC::tool_input_description, "explore"},
      {"BASH", R"({"command":"ls"})", &TC::tool_input_command, std::nullopt},  // exact names only
      {"NotebookEdit", R"({"file_path":"/n"})", &TC::tool_input_path, std::nullopt},
      {"Bash", R"(["command"])", &TC::tool_input_command, std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = only_record<TC>(process_hook_event(
        event_from(std::string(R"({"hook_event_name":"PostToolUse","tool_name":")") + c.tool_name +
                   R"(","tool_input":)" + c.input + "}"),
        HookContext{}));
    EXPECT_EQ(t.*c.column, c.expected) << c.tool_name << " " << c.input;
    // Each !! turns an optional into 0 or 1, so the sum proves that no column other than the
    // expected one was filled.
    int filled = !!t.tool_input_command + !!t.tool_input_path + !!t.tool_input_pattern + !!t.tool_input_description;
    EXPECT_EQ(filled, c.expected ? 1 : 0) << c.tool_name;
  }
}

TEST(HookProcessor, ToolCallDefaultsAndCuts) {
  // An input that is a bare string is still kept as JSON, which is why its quotes are part of the
  // expected text.
  auto first = only_record<SessionRecord::ToolCall>(
      process_hook_event(event_from(R"({"hook_event_name":"PostToolUse","tool_input":"plain"})"), HookContext{}));
  auto second = only_record<SessionRecord::ToolCall>(
      process_hook_event(event_from(R"({"hook_event_name":"PostToolUse"})"), HookContext{}));
  EXPECT_EQ(first.tool_name, "unknown");
  EXPECT_TRUE(is_uuid_v4(first.tool_use_id));
  // Calls that carry no id each get their own UUID, so two of them cannot be taken for the same
  // call.
  EXPECT_NE(first.tool_use_id, second.tool_use_id);
  EXPECT_EQ(first.tool_input_json, "\"plain\"");
  // An absent input leaves the column empty, rather than holding the text "null" or an empty
  // string.
  EXPECT_FALSE(second.tool_input_json || second.tool_result_content);
  EXPECT_EQ(first.user_id, "unknown");
  EXPECT_EQ(first.project_path, ".");

  const std::string big(5000, 'x');
  // The written input begins with six characters, {"k":", so a cut at 4096 keeps 4090 of the 5000
  // x's. The stored text is then no longer complete JSON, and readers of this column have to
  // expect that.
  auto cut = only_record<SessionRecord::ToolCall>(process_hook_event(
      event_from(R"({"hook_event_name":"PostToolUse","tool_input":{"k":")" + big + R"("},"tool_output":")" + big + "\"}"),
      HookContext{}));
  EXPECT_EQ(cut.tool_input_json->size(), 4096u);
  EXPECT_EQ(*cut.tool_input_json, (R"({"k":")" + big).substr(0, 4096));
  EXPECT_EQ(cut.tool_result_content->size(), 2048u);
}

// Every text a peer sends that a record keeps has a stated size; a longer one is cut with a mark, so a
// call holds kilobytes of the receiver's memory, not the megabytes it sent.
TEST(HookProcessor, PeerTextsAreCutAtTheirLimitsWithAMark) {
  // 2 << 20 is 2097152 bytes, the number that the marks below must state.
  const std::string huge(2 << 20, 'x');
  // The mark comes after the kept bytes, so a cut text is longer than its limit: here the limit
  // plus 28 bytes. Storage sized to the bare limit would not hold it.
  const std::string name_cut = std::string(kHookNameLimit, 'x') + " [cut: 2097152 bytes in all]";
  const std::string text_cut = std::string(kHookTextLimit, 'x') + " [cut: 2097152 bytes in all]";
  HookContext context;
  context.project_dir = huge;
  context.user_email = huge;
  // The tool name stays "Bash" in this event because the command column is filled only for that
  // exact name. The overlong tool name therefore needs an event of its own below.
  auto t = only_record<SessionRecord::ToolCall>(process_hook_event(
      event_from(R"({"hook_event_name":"PostToolUse","session_id":")" + huge + R"(","tool_name":"Bash",)"
                 R"("tool_use_id":")" + huge + R"(","tool_input":{"command":")" + huge + R"("}})"),
      context));
  EXPECT_EQ(t.session_id, name_cut);
  EXPECT_EQ(t.tool_use_id, name_cut);
  EXPECT_EQ(t.user_id, name_cut);
  EXPECT_EQ(t.project_path, text_cut);
  EXPECT_EQ(t.tool_input_command, text_cut);
  // The input JSON ends exactly at its limit, with no mark added.
  EXPECT_EQ(t.tool_input_json->size(), kToolInputJsonLimit);

  auto named = only_record<SessionRecord::ToolCall>(process_hook_event(
      event_from(R"({"hook_event_name":"PostToolUse","tool_name":")" + huge + R"(","tool_input":{"file_path":"/p"}})"),
      HookContext{}));
  EXPECT_EQ(named.tool_name, name_cut);

  auto stop = only_record<SessionRecord::Conversation>(process_hook_event(
      event_from(R"({"hook_event_name":"Stop","last_assistant_message":"m","stop_reason":")" + huge +
                 R"(","agent_id":")" + huge + "\"}"),
      HookContext{}));
  EXPECT_EQ(stop.stop_reason, name_cut);
  EXPECT_EQ(stop.agent_id, name_cut);
  auto sub = only_record<SessionRecord::Subagent>(process_hook_event(
      event_from(R"({"hook_event_name":"SubagentStart","agent_id":")" + huge + R"(","agent_type":")" + huge + "\"}"),
      HookContext{}));
  EXPECT_EQ(sub.agent_id, name_cut);
  EXPECT_EQ(sub.agent_type, name_cut);
  // A text at its limit stays whole; a cut never splits a character.
  auto whole = only_record<SessionRecord::Session>(process_hook_event(
      event_from(R"({"hook_event_name":"SessionStart","session_id":")" + std::string(kHookNameLimit, 's') + "\"}"),
      HookContext{}));
  EXPECT_EQ(whole.session_id, std::string(kHookNameLimit, 's'));
  // The escape decodes to three bytes, so the id is 255 + 3 = 258 bytes against a limit of 256.
  // Only one byte of the character would fit, so all of it goes and 255 bytes remain. The mark
  // counts decoded bytes, not the six characters of the escape.
  auto split = only_record<SessionRecord::Session>(process_hook_event(
      event_from(R"({"hook_event_name":"SessionStart","session_id":")" + std::string(kHookNameLimit - 1, 's') +
                 "\\u20ac\"}"),
      HookContext{}));
  EXPECT_EQ(split.session_id, std::string(kHookNameLimit - 1, 's') + " [cut: 258 bytes in all]");
}

// The queue is bounded by the bytes its records hold as well as by their count; a record that does not
// fit is refused as full, and room comes back as records leave.
TEST(HookRecordQueue, RefusesWhatWouldPassItsByteBound) {
  SessionRecord::Session small;
  small.session_id = "s";
  SessionRecord::Conversation large;
  large.content_text = std::string(10'000, 'c');
  const std::size_t small_bytes = record_bytes(small);
  const std::size_t large_bytes = record_bytes(large);
  // A record costs its fixed size plus the bytes of its texts, so even a nearly empty one uses up
  // part of the bound.
  EXPECT_EQ(large_bytes, sizeof(SessionRecord) + 10'000);
  EXPECT_EQ(small_bytes, sizeof(SessionRecord) + 1);

  // Room for exactly one large and one small record. The count bound of 100 is out of reach, so
  // each Full here comes from bytes.
  HookRecordQueue queue(100, large_bytes + small_bytes);
  EXPECT_EQ(queue.try_push(large), HookRecordQueue::Offer::Queued);
  EXPECT_EQ(queue.try_push(large), HookRecordQueue::Offer::Full);
  // A refusal depends on the record offered: the small one still fits after the large one was
  // turned away, and filling the bound exactly is allowed.
  EXPECT_EQ(queue.try_push(small), HookRecordQueue::Offer::Queued);
  EXPECT_EQ(queue.try_push(small), HookRecordQueue::Offer::Full);
  EXPECT_EQ(queue.bytes(), large_bytes + small_bytes);
  // Records leave in the order they came, so this takes out the large one and leaves just enough
  // room for another.
  ASSERT_TRUE(queue.try_pop());
  EXPECT_EQ(queue.bytes(), small_bytes);
  EXPECT_EQ(queue.try_push(large), HookRecordQueue::Offer::Queued);

  // With two tiny records allowed, the third is refused by count.
  HookRecordQueue counted(2);
  EXPECT_EQ(counted.try_push(small), HookRecordQueue::Offer::Queued);
  EXPECT_EQ(counted.try_push(small), HookRecordQueue::Offer::Queued);
  EXPECT_EQ(counted.try_push(small), HookRecordQueue::Offer::Full);
  counted.close();
  // Records queued before close() can still be taken out. The pop also frees a place, so the
  // Closed below cannot be a matter of room.
  ASSERT_TRUE(counted.try_pop());
  EXPECT_EQ(counted.try_push(small), HookRecordQueue::Offer::Closed);
}

TEST(HookProcessor, SessionAndSubagentRecords) {
  HookContext empty_email;
  empty_email.user_email = "";
  auto end = only_record<SessionRecord::Session>(
      process_hook_event(event_from(R"({"hook_event_name":"SessionEnd"})"), empty_email));
  EXPECT_EQ(end.event_type, "end");
  EXPECT_EQ(end.session_id, "unknown");
  EXPECT_EQ(end.project_path, ".");
  // An email that is present but empty is kept as it is; "unknown" stands only for an absent one.
  EXPECT_EQ(end.user_id, "");
  EXPECT_EQ(end.agent_source, "claude_code");
  EXPECT_FALSE(end.git_branch || end.cc_version || end.pid || end.duration_secs || end.message_count ||
               end.tool_call_count || end.total_input_tokens || end.total_output_tokens || end.total_cost_usd);
  EXPECT_EQ(only_record<SessionRecord::Session>(
                process_hook_event(event_from(R"({"hook_event_name":"SessionStart"})"), empty_email))
                .event_type,
            "start");

  auto stop = only_record<SessionRecord::Subagent>(
      process_hook_event(event_from(R"({"hook_event_name":"SubagentStop","session_id":"s1"})"), context_with_email()));
  // The event's session is the subagent's parent, so its id goes to parent_session_id, and a
  // missing agent_id is replaced with a UUID.
  EXPECT_EQ(stop.parent_session_id, "s1");
  EXPECT_TRUE(is_uuid_v4(stop.agent_id));
  EXPECT_EQ(stop.agent_type, "unknown");
  EXPECT_EQ(stop.user_id, "dev@example.com");
  auto start = only_record<SessionRecord::Subagent>(process_hook_event(
      event_from(R"({"hook_event_name":"SubagentStart","agent_id":"a1","agent_type":"Explore"})"), HookContext{}));
  EXPECT_EQ(start.agent_id, "a1");
  EXPECT_EQ(start.agent_type, "Explore");
  EXPECT_FALSE(start.message_count || start.duration_ms || start.git_branch);
}

}  // namespace
}  // namespace tw
