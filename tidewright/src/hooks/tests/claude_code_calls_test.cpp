// What Claude Code itself sends: no `X-Claude-*` headers, the working directory as `cwd`, tool results
// as `tool_response`, and a subagent's `agent_id`.
#include <gtest/gtest.h>

#include <string>

#include "platform/json/json_value.hpp"
#include "tidewright/src/hooks/hook_processor.hpp"
#include "tidewright/src/hooks/hook_routes.hpp"
#include "tidewright/src/hooks/tests/recorded_calls.hpp"

namespace tw {
namespace {

// The calls of `claude -p` 2.1.348 (one Bash tool call) to a recorder on port 39213.
constexpr std::uint16_t kRecordedPort = 39213;
const char* const kRecording = "claude_code_2.1.348_calls.jsonl";

// Copies out the records that hold a T, in their original order, and passes over the other kinds,
// so a test can count one kind by itself.
template <typename T>
std::vector<T> records_of(const std::vector<SessionRecord>& records) {
  std::vector<T> out;
  for (const auto& r : records) {
    if (const T* t = r.get_if<T>()) out.push_back(*t);
  }
  return out;
}

// Answers one body with a processor and queue made for this call, so nothing carries over between
// cases. The event name passed in is fixed at "PostToolUse": a body without `hook_event_name`
// gives a tool call, while the subagent test expects a body naming "Stop" or "SubagentStop" to
// give that event's record instead.
std::vector<SessionRecord> process(const std::string& body, const http::Headers& headers = {}) {
  HookProcessor processor;
  HookRecordQueue queue;
  const HookState state{&processor, &queue};
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
  // function returns a vector.
  EXPECT_EQ(answer_hook_body(state, headers, "PostToolUse", body).status, 200) << body;
  std::vector<SessionRecord> records;
  while (auto r = queue.try_pop()) records.push_back(std::move(*r));
  return records;
}

TEST(ClaudeCodeCalls, RecordedCallsGiveRecordsWithProjectAndToolResult) {
  const auto calls = testing::read_recorded_calls(testing::read_fixture(kRecording));
  // Compares the whole list, so a missing, extra or reordered call in the recording fails here
  // before the records are looked at.
  EXPECT_EQ(testing::event_names(calls),
            (std::vector<std::string>{"UserPromptSubmit", "PostToolUse", "Stop", "SessionEnd"}));
  const auto replay = testing::replay_calls(calls, kRecordedPort);
  EXPECT_EQ(replay.statuses, (std::vector<int>{200, 200, 200, 200}));

  const auto tools = records_of<SessionRecord::ToolCall>(replay.records);
  // The size is asserted before indexing, since reading `tools[0]` from an empty vector would be
  // undefined behaviour.
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].project_path, "/tmp/cc-run/proj");
  EXPECT_EQ(tools[0].session_id, "e4c100fe-de97-4da6-bec1-767cc6a5f4e7");
  EXPECT_EQ(tools[0].tool_use_id, "toolu_scripted_1");
  EXPECT_EQ(tools[0].tool_input_command, "echo hook-check");
  // This `tool_response` has no text form of its own to take out, so the whole object is kept as
  // compact JSON with its keys in ascending order.
  EXPECT_EQ(tools[0].tool_result_content,
            R"({"interrupted":false,"isImage":false,"noOutputExpected":false,"stderr":"","stdout":"hook-check"})");
  EXPECT_EQ(tools[0].user_id, "unknown");  // nothing in the call names the user
  EXPECT_FALSE(tools[0].is_subagent);

  const auto messages = records_of<SessionRecord::Conversation>(replay.records);
  // Four calls give one conversation record: its text is the assistant's closing message, and the
  // prompt call adds none of this kind.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].content_text, "The check printed its marker.");
  EXPECT_EQ(messages[0].project_path, "/tmp/cc-run/proj");
  EXPECT_FALSE(messages[0].agent_id);

  const auto sessions = records_of<SessionRecord::Session>(replay.records);
  // The recording has a SessionEnd but no SessionStart, hence a single record, of type "end".
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].event_type, "end");
  EXPECT_EQ(sessions[0].project_path, "/tmp/cc-run/proj");
}

TEST(ClaudeCodeCalls, ProjectHeaderWinsOverTheBodysDirectory) {
  struct Case {
    http::Headers headers;
    std::string body;
    std::string project;
  };
  const Case cases[] = {
      {{}, R"({"cwd":"/home/dev/app"})", "/home/dev/app"},
      {{{"X-Claude-Project-Dir", "/from/header"}}, R"({"cwd":"/home/dev/app"})", "/from/header"},
      {{{"x-claude-project-dir", ""}}, R"({"cwd":"/home/dev/app"})", ""},
      // A header that does not count gives way to the body.
      {{{"X-Claude-Project-Dir", "/home/d\xc3\xa9v"}}, R"({"cwd":"/home/d\u00e9v/app"})", "/home/d\xc3\xa9v/app"},
      {{}, R"({})", "."},
      // A `cwd` that is not text is passed over; the body is still accepted.
      {{}, R"({"cwd":42})", "."},
      {{}, R"({"cwd":null})", "."},
  };
  for (const auto& c : cases) {
    const auto tools = records_of<SessionRecord::ToolCall>(process(c.body, c.headers));
    ASSERT_EQ(tools.size(), 1u) << c.body;
    EXPECT_EQ(tools[0].project_path, c.project) << c.body;
  }
}

// The result is chosen by shape: `tool_output` first, then a plain string as it stands, then the
// text blocks of an array or of `content`, joined by newlines with other blocks skipped. Anything
// else becomes compact JSON, so an empty array gives "[]" rather than empty text. Null and absent
// both give no result.
TEST(ClaudeCodeCalls, ToolResultFromToolResponse) {
  struct Case {
    std::string fields;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      // `tool_output` as the receiver has always read it wins.
      {R"("tool_output":"from output","tool_response":"from response")", "from output"},
      {R"("tool_response":"plain text")", "plain text"},
      {R"("tool_response":[{"type":"text","text":"one"},{"type":"image"},{"type":"text","text":"two"}])", "one\ntwo"},
      {R"("tool_response":{"content":[{"type":"text","text":"mcp"}],"isError":false})", "mcp"},
      {R"("tool_response":{"content":"file text","type":"text"})", "file text"},
      {R"("tool_response":{"stdout":"caf\u00e9","b":[1,2.5],"a":null})", R"({"a":null,"b":[1,2.5],"stdout":"café"})"},
      {R"("tool_response":[])", "[]"},
      {R"("tool_response":true)", "true"},
      {R"("tool_response":null)", std::nullopt},
      {R"("x":1)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto tools = records_of<SessionRecord::ToolCall>(process("{" + c.fields + "}"));
    ASSERT_EQ(tools.size(), 1u) << c.fields;
    EXPECT_EQ(tools[0].tool_result_content, c.result) << c.fields;
  }

  // Cut like any tool result, on a character boundary.
  const std::string big = R"({"tool_response":{"stdout":")" + std::string(3000, 'x') + "\"}}";
  // The JSON text is 11 + 3000 + 2 = 3013 bytes, and the limit applies to that text: the 2048
  // bytes kept are the 11-byte opening and 2037 of the x's, without the closing quote and brace.
  const auto cut = records_of<SessionRecord::ToolCall>(process(big));
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].tool_result_content->size(), 2048u);
  EXPECT_EQ(cut[0].tool_result_content->substr(0, 11), R"({"stdout":")");
}

// Runs the same agent id through three kinds of event, since each builds a different record type.
// The tool call and the stop must be marked as a subagent's, and the stop and SubagentStop records
// must carry the id itself.
TEST(ClaudeCodeCalls, SubagentCallsKeepTheAgentId) {
  const auto tools = records_of<SessionRecord::ToolCall>(process(
      R"({"hook_event_name":"PostToolUse","tool_name":"Read","agent_id":"a1f","agent_type":"Explore",)"
      R"("tool_input":{"file_path":"/p/x"}})"));
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].is_subagent, true);
  EXPECT_EQ(tools[0].tool_input_path, "/p/x");

  const auto stop = records_of<SessionRecord::Conversation>(
      process(R"({"hook_event_name":"Stop","agent_id":"a1f","last_assistant_message":"done"})"));
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].agent_id, "a1f");
  EXPECT_EQ(stop[0].is_subagent, true);

  const auto sub = records_of<SessionRecord::Subagent>(
      process(R"({"hook_event_name":"SubagentStop","agent_id":"a1f","agent_type":"Explore","cwd":"/p"})"));
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0].agent_id, "a1f");
  EXPECT_EQ(sub[0].agent_type, "Explore");
  EXPECT_EQ(sub[0].project_path, "/p");
}

}  // namespace
}  // namespace tw
