/*
 * Exercises the Codex readers with handmade JSON lines: rollout file names, the session parser,
 * the line reader with its resume snapshots, and the prompt history. Small builders produce the
 * lines, and Feeder passes them to a parser with the byte offsets they would have in a file. The
 * parser holds back records until a turn closes, so most tests end their input with kComplete and
 * inspect what that close releases. Parser state such as token totals and the last id carries over
 * between turns, which is why the order of the fed lines matters throughout.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "tidewright/src/parser/codex_files.hpp"
#include "tidewright/src/parser/codex_history_reader.hpp"
#include "tidewright/src/parser/codex_session_parser.hpp"

namespace tw {
namespace {

using Conv = SessionRecord::Conversation;
using Call = SessionRecord::ToolCall;

// The arguments are pasted in without escaping. `payload` must be complete JSON, and text given to
// the builders needs its quotes and backslashes escaped already.
std::string line(const std::string& ts, const std::string& type, const std::string& payload) {
  return R"({"timestamp":")" + ts + R"(","type":")" + type + R"(","payload":)" + payload + "}";
}
std::string message(const std::string& ts, const std::string& role, const std::string& text) {
  return line(ts, "response_item",
              R"({"type":"message","role":")" + role + R"(","content":[{"type":"input_text","text":")" + text + "\"}]}");
}
std::string event(const std::string& ts, const std::string& payload) { return line(ts, "event_msg", payload); }
// The four counters are running totals, not amounts for one step; the expected token numbers in
// the tests are differences between them.
std::string token_count(const std::string& ts, int in, int cached, int out, int reasoning) {
  return event(ts, R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":)" + std::to_string(in) +
                       R"(,"cached_input_tokens":)" + std::to_string(cached) + R"(,"output_tokens":)" +
                       std::to_string(out) + R"(,"reasoning_output_tokens":)" + std::to_string(reasoning) + "}}}");
}
// Closes the open turn in most tests. Its time is fixed, and some turns fed below are stamped
// later than it and still close.
const std::string kComplete = event("2024-05-01T10:00:09Z", R"({"type":"task_complete"})");

// Feeds lines at increasing offsets (each line plus its line feed) and gathers every closed turn.
struct Feeder {
  // "file-sid" is the session id until a session_meta line brings another one, so it shows up in
  // the ids of tests that feed no such line.
  CodexSessionParser parser{"file-sid", "alice"};
  std::uint64_t offset = 0;
  // Counts a close even when it released no records, which the returned vector alone could not
  // show.
  int closes = 0;

  // Returns only the records released during this call. Parser and offset stay as they are, so a
  // later call continues the same file.
  std::vector<SessionRecord> feed(const std::vector<std::string>& lines) {
    std::vector<SessionRecord> out;
    for (const auto& l : lines) {
      if (auto closed = parser.parse_line(l, offset)) {
        ++closes;
        for (auto& r : *closed) out.push_back(std::move(r));
      }
      // The added 1 is the line feed. Offsets become part of the message ids, so they have to
      // match byte positions in a real file.
      offset += l.size() + 1;
    }
    return out;
  }
};

TEST(CodexFiles, RolloutNamesAndSessionIds) {
  const std::string uuid = "0199a213-81c0-7800-8aa1-bbab2a035a53";
  const std::string name = "rollout-2025-10-01T10-00-00-" + uuid;
  EXPECT_TRUE(is_codex_rollout_file("/home/u/.codex/sessions/2025/10/01/" + name + ".jsonl"));
  // The UUID is the last 36 characters of the name before its extension, so the date in front of
  // it does not matter.
  EXPECT_EQ(codex_session_id_from_path("/x/" + name + ".jsonl"), uuid);
  // The extension is matched by case, and below, the name has to begin with the rollout prefix and
  // carry something after it.
  EXPECT_FALSE(is_codex_rollout_file("/x/" + name + ".JSONL"));
  EXPECT_FALSE(is_codex_rollout_file("/x/old-rollout-1.jsonl"));
  EXPECT_FALSE(is_codex_rollout_file("/x/rollout.jsonl"));
  EXPECT_FALSE(is_codex_rollout_file("/x/history.jsonl"));
  // A name shorter than 36 characters is taken whole as the id.
  EXPECT_EQ(codex_session_id_from_path("/x/short-id.jsonl"), "short-id");
  EXPECT_EQ(codex_session_id_from_path("/x/" + std::string(36, 'a') + ".jsonl"), std::string(36, 'a'));
  // A cut inside a multi-byte character moves on to the next character.
  EXPECT_EQ(codex_session_id_from_path("/x/\xC3\xA9" + std::string(35, 'b') + ".jsonl"), std::string(35, 'b'));
}

TEST(CodexParser, SessionMetaStartsTheParentChainAndLeavesWithTheFirstTurn) {
  Feeder f;
  auto out = f.feed({
      line("2024-05-01T10:00:00Z", "session_meta",
           R"({"id":"sid-1","cwd":"/repo","cli_version":"0.40.0","git":{"branch":"main"}})"),
      line("2024-05-01T10:00:01Z", "turn_context", R"({"turn_id":"turn-1","model":"gpt-x","effort":"high"})"),
      message("2024-05-01T10:00:02Z", "user", "fix it"),
      message("2024-05-01T10:00:03Z", "assistant", "done"),
  });
  EXPECT_TRUE(out.empty());  // nothing leaves before the turn closes
  const std::uint64_t meta_offset = 0;
  out = f.feed({kComplete});
  // The session record, the user message and the reply come out in line order, all at the one
  // close.
  ASSERT_EQ(out.size(), 3u);
  const auto& s = *out[0].get_if<SessionRecord::Session>();
  EXPECT_EQ(s.session_id, "sid-1");
  EXPECT_EQ(s.project_path, "/repo");
  EXPECT_EQ(s.git_branch, "main");
  EXPECT_EQ(s.cc_version, "0.40.0");
  EXPECT_EQ(s.agent_source, "codex");

  const auto& user = *out[1].get_if<Conv>();
  // The session line also takes an id, "sid-1:0:0", made of session, offset and counter. The first
  // message hangs from it, and the reply then hangs from that message.
  EXPECT_EQ(user.parent_uuid, "sid-1:" + std::to_string(meta_offset) + ":0");
  EXPECT_EQ(user.msg_type, "user");
  EXPECT_EQ(user.role, "user");
  // Model and effort were set by turn_context before this message, yet they go only to the
  // assistant's reply.
  EXPECT_EQ(user.model, std::nullopt);
  EXPECT_EQ(user.reasoning_effort, std::nullopt);
  EXPECT_EQ(user.request_id, "turn-1");
  EXPECT_EQ(user.content_text, "fix it");
  EXPECT_EQ(user.content_types, R"(["text"])");

  const auto& reply = *out[2].get_if<Conv>();
  EXPECT_EQ(reply.parent_uuid, user.message_uuid);
  EXPECT_EQ(reply.model, "gpt-x");
  EXPECT_EQ(reply.reasoning_effort, "high");
  EXPECT_EQ(reply.cc_version, "0.40.0");
  EXPECT_EQ(reply.project_path, "/repo");
  EXPECT_EQ(reply.agent_source, "codex");
  EXPECT_EQ(reply.input_tokens, std::nullopt);  // no usage in this turn
}

// Ids depend on nothing but session, offset and counter, so reading the same bytes again gives the
// same ids and a repeated read can be recognized.
TEST(CodexParser, IdsComeFromOffsetAndCounter) {
  CodexSessionParser a("s", "u"), b("s", "u");
  const std::string l = message("2024-05-01T10:00:00Z", "user", "hi");
  a.parse_line(l, 42);
  b.parse_line(l, 42);
  EXPECT_EQ(a.last_uuid, "s:42:0");
  EXPECT_EQ(a.last_uuid, b.last_uuid);

  // Two ids on one line: the synthetic message of a close made on the closing line follows the id
  // made there first.
  CodexSessionParser p("s", "u");
  p.parse_line(line("2024-05-01T10:00:00Z", "session_meta", "{}"), 0);
  p.parse_line(token_count("2024-05-01T10:00:01Z", 10, 0, 5, 0), 100);
  auto out = p.parse_line(event("2024-05-01T10:00:02Z", R"({"type":"turn_aborted"})"), 200);
  ASSERT_TRUE(out);
  // The session record from offset 0 comes first, then a message made up to carry the 10 input and
  // 5 output tokens, since the turn has no assistant message to take them.
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ(out->back().get_if<Conv>()->message_uuid, "s:200:0");
}

// A user text is dropped when it starts with one of the injected tags; the same tag further inside
// the text does no harm. Of the six messages only the last survives.
TEST(CodexParser, InjectedUserTextsAndOtherRolesAreDropped) {
  Feeder f;
  auto out = f.feed({
      message("2024-05-01T10:00:00Z", "user", "<user_instructions>be brief"),
      message("2024-05-01T10:00:00Z", "user", "<environment_context>x"),
      message("2024-05-01T10:00:00Z", "user", "<permissions instructions>x"),
      message("2024-05-01T10:00:00Z", "developer", "rules"),
      line("2024-05-01T10:00:00Z", "response_item", R"({"type":"message","role":"user","content":[]})"),
      message("2024-05-01T10:00:00Z", "user", "see <user_instructions>"),
      kComplete,
  });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].get_if<Conv>()->content_text, "see <user_instructions>");
  // Dropped messages take no place in the parent chain, so the first one kept has no parent.
  EXPECT_EQ(out[0].get_if<Conv>()->parent_uuid, std::nullopt);
}

// An assistant message whose content gives no text is still kept, unlike the user message with
// empty content in the test above.
TEST(CodexParser, AssistantWithoutTextStillHasTextType) {
  Feeder f;
  auto out = f.feed({
      line("2024-05-01T10:00:00Z", "response_item",
           R"({"type":"message","role":"assistant","content":[{"type":"refusal","text":"x"}]})"),
      kComplete,
  });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].get_if<Conv>()->content_text, std::nullopt);
  EXPECT_EQ(out[0].get_if<Conv>()->content_types, R"(["text"])");
}

// Usage is settled at the close: the last totals of the turn minus those at the end of the turn
// before, all given to the turn's last assistant message.
TEST(CodexParser, UsageDeltasGoToTheLastAssistantMessage) {
  Feeder f;
  auto first = f.feed({
      message("2024-05-01T10:00:00Z", "assistant", "a"),
      token_count("2024-05-01T10:00:01Z", 50, 10, 7, 1),
      token_count("2024-05-01T10:00:02Z", 100, 30, 20, 5),  // only the last counts
      line("2024-05-01T10:00:03Z", "response_item", R"({"type":"reasoning","summary":[]})"),
      message("2024-05-01T10:00:04Z", "assistant", "b"),
      kComplete,
  });
  ASSERT_EQ(first.size(), 2u);
  const auto& early = *first[0].get_if<Conv>();
  EXPECT_EQ(early.input_tokens, std::nullopt);
  EXPECT_EQ(early.content_types, R"(["text"])");
  const auto& last = *first[1].get_if<Conv>();
  EXPECT_EQ(last.input_tokens, 70);  // 100 - 30
  EXPECT_EQ(last.cache_read_tokens, 30);
  EXPECT_EQ(last.output_tokens, 20);
  EXPECT_EQ(last.reasoning_output_tokens, 5);
  EXPECT_EQ(last.cache_write_tokens, std::nullopt);
  // The reasoning line stood between the two messages, and its mark lands on the later one, while
  // the earlier keeps plain text.
  EXPECT_EQ(last.content_types, R"(["text","thinking"])");

  // Next turn: deltas against the totals left by the previous turn; cached above input gives 0.
  auto second = f.feed({
      message("2024-05-01T10:01:00Z", "assistant", "c"),
      token_count("2024-05-01T10:01:01Z", 110, 60, 25, 4),
      kComplete,
  });
  ASSERT_EQ(second.size(), 1u);
  const auto& c = *second[0].get_if<Conv>();
  EXPECT_EQ(c.input_tokens, 0);             // 10 - 30, floored
  EXPECT_EQ(c.cache_read_tokens, 30);
  EXPECT_EQ(c.output_tokens, 5);
  EXPECT_EQ(c.reasoning_output_tokens, 0);  // counters going down give 0
  // The stored totals are the latest counters as read, without flooring, so the next turn measures
  // reasoning from 4 and not from 5.
  EXPECT_EQ(f.parser.totals, (CodexTokenTotals{110, 60, 25, 4}));
}

// INT64_MAX minus INT64_MIN does not fit in 64 bits and would wrap to -1; the result has to stop
// at INT64_MAX. Negative growth of the cached and output counters gives 0.
TEST(CodexParser, ExtremeCountersSaturateInsteadOfWrapping) {
  Feeder f;
  auto out = f.feed({
      message("2024-05-01T10:00:00Z", "assistant", "x"),
      event("2024-05-01T10:00:01Z",
            R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":9223372036854775807,)"
            R"("cached_input_tokens":-9223372036854775808,"output_tokens":-5}}})"),
      kComplete,
  });
  ASSERT_EQ(out.size(), 1u);
  const auto& c = *out[0].get_if<Conv>();
  EXPECT_EQ(c.input_tokens, INT64_MAX);  // input minus a hugely negative cached count
  EXPECT_EQ(c.cache_read_tokens, 0);
  EXPECT_EQ(c.output_tokens, 0);
}

TEST(CodexParser, SyntheticMessageOnlyForNewTokensWithoutAssistantMessage) {
  Feeder f;
  // A turn with usage that shows nothing new and no assistant message: nothing, yet totals move.
  f.parser.totals = {10, 0, 5, 0};
  // Input and output stay at 10 and 5 and only the cached count rises by 2, which is not enough to
  // make a message.
  auto out = f.feed({token_count("2024-05-01T10:00:00Z", 10, 2, 5, 0), kComplete});
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(f.closes, 1);
  EXPECT_EQ(f.parser.totals, (CodexTokenTotals{10, 2, 5, 0}));

  // An aborted turn with no records but new tokens: one synthetic message at the epoch.
  out = f.feed({token_count("2024-05-01T10:00:00Z", 40, 2, 9, 0),
                event("2024-05-01T10:00:05Z", R"({"type":"turn_aborted","reason":"interrupted"})")});
  ASSERT_EQ(out.size(), 1u);
  const auto& s = *out[0].get_if<Conv>();
  // No record in the turn has a time to lend, and the time of the usage line is not used in its
  // place.
  EXPECT_EQ(s.ts, plat::kUnixEpoch);
  EXPECT_EQ(s.msg_type, "assistant");
  EXPECT_EQ(s.content_text, std::nullopt);
  EXPECT_EQ(s.content_types, std::nullopt);
  EXPECT_EQ(s.input_tokens, 30);
  EXPECT_EQ(s.output_tokens, 4);
  // The value comes from the kind of closing event, not from its "reason", which says
  // "interrupted" here.
  EXPECT_EQ(s.stop_reason, "aborted");
}

TEST(CodexParser, TurnContextClosesOnADifferentIdOnly) {
  Feeder f;
  auto out = f.feed({
      line("2024-05-01T10:00:00Z", "turn_context", R"({"turn_id":"t1","model":"old"})"),
      message("2024-05-01T10:00:01Z", "user", "q"),
      token_count("2024-05-01T10:00:02Z", 10, 0, 3, 0),
      line("2024-05-01T10:00:03Z", "turn_context", R"({"turn_id":"t1"})"),
  });
  // A second turn_context naming the same turn is only an update, so the turn stays open.
  EXPECT_EQ(f.closes, 0);
  // Taken before feeding, because the synthetic message gets its id from the offset of the line
  // that closes the turn.
  const std::uint64_t closing_offset = f.offset;
  out = f.feed({line("2024-05-01T10:00:04Z", "turn_context", R"({"turn_id":"t2","model":"new"})")});
  EXPECT_EQ(f.closes, 1);
  ASSERT_EQ(out.size(), 2u);
  const auto& synthetic = *out[1].get_if<Conv>();
  EXPECT_EQ(synthetic.request_id, "t1");
  EXPECT_EQ(synthetic.model, "old");  // the close comes before this line's model
  EXPECT_EQ(synthetic.message_uuid, "file-sid:" + std::to_string(closing_offset) + ":0");
  // The time is that of the user message, the turn's only record, and not the 10:00:02 of the
  // usage line.
  EXPECT_EQ(plat::to_rfc3339(synthetic.ts), "2024-05-01T10:00:01Z");
  EXPECT_EQ(synthetic.parent_uuid, out[0].get_if<Conv>()->message_uuid);
  EXPECT_EQ(f.parser.open_turn.open_turn_id, "t2");
  EXPECT_EQ(f.parser.model, "new");
}

TEST(CodexParser, TaskStartedClosesOnlyATurnHoldingSomething) {
  Feeder f;
  f.feed({event("2024-05-01T10:00:00Z", R"({"type":"task_started","turn_id":"a"})")});
  EXPECT_EQ(f.closes, 0);
  EXPECT_EQ(f.parser.open_turn.open_turn_id, "a");
  f.feed({event("2024-05-01T10:00:01Z", R"({"type":"task_started"})")});
  EXPECT_EQ(f.closes, 1);  // the turn held its id
  // A start without an id clears the old one, so the new turn does not inherit "a".
  EXPECT_EQ(f.parser.open_turn.open_turn_id, std::nullopt);
}

TEST(CodexParser, ToolCallsAndTheirOutcomes) {
  Feeder f;
  auto out = f.feed({
      line("2024-05-01T10:00:00Z", "turn_context", R"({"turn_id":"t","model":"m","cwd":"/repo"})"),
      line("2024-05-01T10:00:01.000Z", "response_item",
           R"({"type":"function_call","name":"exec_command","call_id":"c1","arguments":"{\"cmd\":\"ls -l\"}"})"),
      line("2024-05-01T10:00:02.500Z", "response_item",
           R"({"type":"function_call_output","call_id":"c1","output":"Process exited with code 2\nboom"})"),
      line("2024-05-01T10:00:03Z", "response_item",
           R"({"type":"function_call","name":"shell","call_id":"c2","arguments":"{}"})"),
      line("2024-05-01T10:00:03Z", "response_item",
           R"({"type":"function_call_output","call_id":"c2","output":"Exit code: 0"})"),
      line("2024-05-01T10:00:04Z", "response_item",
           R"({"type":"custom_tool_call","name":"apply_patch","call_id":"c3","input":"*** Begin Patch\n*** Update File:   \n*** Add File:  src/a.rs \n"})"),
      event("2024-05-01T10:00:05Z", R"({"type":"patch_apply_end","call_id":"c3","success":false,"changes":{"z.rs":{},"b.rs":{}}})"),
      line("2024-05-01T10:00:06Z", "response_item",
           R"({"type":"custom_tool_call_output","call_id":"c3","output":"Exit code: 0"})"),
      line("2024-05-01T10:00:07Z", "response_item",
           R"({"type":"function_call_output","call_id":"nobody","output":"x"})"),
      kComplete,
  });
  // One record for each of the three calls. The output for "nobody" matches no waiting call and
  // leaves no trace.
  ASSERT_EQ(out.size(), 3u);
  const auto& bash = *out[0].get_if<Call>();
  // "exec_command" is renamed and its "cmd" argument becomes the command, while the call named
  // "shell" below keeps its name.
  EXPECT_EQ(bash.tool_name, "Bash");
  EXPECT_EQ(bash.tool_use_id, "c1");
  EXPECT_EQ(bash.tool_input_command, "ls -l");
  EXPECT_EQ(bash.tool_input_json, R"({"cmd":"ls -l"})");
  EXPECT_EQ(bash.tool_result_content, "Process exited with code 2\nboom");
  // Exit code 2, read from the output text, marks the call as failed.
  EXPECT_EQ(bash.tool_result_is_error, true);
  EXPECT_EQ(bash.tool_result_status, "error");
  // From the call at 10:00:01.000 to its output at 10:00:02.500.
  EXPECT_EQ(bash.duration_ms, 1500);
  EXPECT_EQ(bash.model, "m");
  EXPECT_EQ(bash.project_path, "/repo");
  EXPECT_EQ(bash.agent_source, "codex");

  // "Exit code: " is not read in a function call's output; equal times give no duration.
  const auto& shell = *out[1].get_if<Call>();
  EXPECT_EQ(shell.tool_name, "shell");
  EXPECT_EQ(shell.tool_result_is_error, std::nullopt);
  EXPECT_EQ(shell.tool_result_status, std::nullopt);
  EXPECT_EQ(shell.duration_ms, std::nullopt);

  // The patch result wins over the output's exit code; the changes name the smallest path.
  const auto& edit = *out[2].get_if<Call>();
  EXPECT_EQ(edit.tool_name, "Edit");
  // The patch text alone would give "src/a.rs", as its first file line has an empty path; the
  // changes list overrides it, and "b.rs" sorts before "z.rs".
  EXPECT_EQ(edit.tool_input_path, "b.rs");
  EXPECT_EQ(edit.tool_result_is_error, true);
  EXPECT_EQ(edit.tool_result_status, "error");
}

TEST(CodexParser, PayloadHelpers) {
  // Only digits right after the marker count, so a minus sign gives no code, and neither does the
  // second space a few lines down.
  EXPECT_EQ(codex_exit_code("Process exited with code -1", "Process exited with code "), std::nullopt);
  // The first marker decides and its digits end at the space, so the later code 0 is not seen.
  EXPECT_EQ(codex_exit_code("x Exit code: 17 y Exit code: 0", "Exit code: "), 17);
  // Too many digits for an integer yield no code instead of a wrapped one.
  EXPECT_EQ(codex_exit_code("Exit code: 99999999999999999999", "Exit code: "), std::nullopt);
  EXPECT_EQ(codex_exit_code("Exit code:  1", "Exit code: "), std::nullopt);
  // Paths lose the carriage return and surrounding spaces, and a path left empty counts as none.
  EXPECT_EQ(summarize_apply_patch("*** Begin Patch\r\n*** Delete File: old.txt\r\n"), "old.txt");
  EXPECT_EQ(summarize_apply_patch("*** Update File:\n"), std::nullopt);
  EXPECT_EQ(summarize_apply_patch("*** Add File:  src/a.rs \n"), "src/a.rs");
}

TEST(CodexParser, UnansweredCallsComeOutAtTheCloseOldestFirst) {
  Feeder f;
  auto out = f.feed({
      line("2024-05-01T10:00:05Z", "response_item", R"({"type":"function_call","name":"a","call_id":"late"})"),
      line("2024-05-01T10:00:01Z", "response_item", R"({"type":"function_call","name":"b","call_id":"early"})"),
      line("2024-05-01T10:00:02Z", "response_item", R"({"type":"function_call","name":"x","call_id":"dup"})"),
      line("2024-05-01T10:00:03Z", "response_item", R"({"type":"function_call","name":"y","call_id":"dup"})"),
      message("2024-05-01T10:00:04Z", "assistant", "working"),
      kComplete,
  });
  ASSERT_EQ(out.size(), 4u);
  // The message precedes the unanswered calls although two of them are older than it. The waiting
  // calls are put behind the turn's records and sorted by time among themselves: 10:00:01,
  // 10:00:03, 10:00:05.
  EXPECT_TRUE(out[0].is<Conv>());
  EXPECT_EQ(out[1].get_if<Call>()->tool_use_id, "early");
  EXPECT_EQ(out[2].get_if<Call>()->tool_name, "y");  // the second call with one id replaced the first
  EXPECT_EQ(out[3].get_if<Call>()->tool_use_id, "late");
  EXPECT_EQ(out[3].get_if<Call>()->tool_result_content, std::nullopt);
  // A call without arguments keeps an empty string here, while the result it never got stays
  // unset.
  EXPECT_EQ(out[3].get_if<Call>()->tool_input_json, "");

  // An output arriving after its turn closed is dropped.
  EXPECT_TRUE(f.feed({line("2024-05-01T10:00:06Z", "response_item",
                           R"({"type":"function_call_output","call_id":"late","output":"x"})"),
                      kComplete})
                  .empty());
}

TEST(CodexParser, ReasoningWithThinkingAlreadyListedKeepsOne) {
  CodexSessionParser p("s", "u");
  p.parse_line(message("2024-05-01T10:00:00Z", "assistant", "x"), 0);
  // The list is set by hand in the open turn to get "thinking" in front, an order that the close
  // must leave as it is.
  std::get<Conv>(p.open_turn.records.back().value).content_types = R"(["thinking","text"])";
  p.parse_line(line("2024-05-01T10:00:00Z", "response_item", R"({"type":"reasoning"})"), 10);
  auto out = p.parse_line(kComplete, 20);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0].get_if<Conv>()->content_types, R"(["thinking","text"])");
}

TEST(CodexParser, BrokenLinesChangeNothing) {
  CodexSessionParser p("s", "u");
  // Blank text, broken JSON, a missing payload, a type that is not a string and unknown types at
  // both levels are all passed over without closing anything.
  for (const char* l : {"", "  ", "{not json", R"({"type":"event_msg"})", R"({"type":5,"payload":{}})",
                        R"({"type":"mystery","payload":{}})", R"({"type":"response_item","payload":{"type":"x"}})"}) {
    EXPECT_FALSE(p.parse_line(l, 0)) << l;
  }
  // No id may be used up either, or the next good message would point to a parent that was never
  // released.
  EXPECT_EQ(p.last_uuid, std::nullopt);
  EXPECT_FALSE(p.open_turn.holds_anything());
}

TEST(CodexParser, ResumeStateRoundTrips) {
  Feeder f;
  f.feed({line("2024-05-01T10:00:00Z", "session_meta", R"({"id":"sid","cwd":"/r","cli_version":"1"})"),
          line("2024-05-01T10:00:00Z", "turn_context", R"({"turn_id":"t1","model":"m","effort":"low"})"),
          message("2024-05-01T10:00:01Z", "assistant", "x"), token_count("2024-05-01T10:00:01Z", 5, 1, 2, 1),
          kComplete, event("2024-05-01T10:00:10Z", R"({"type":"task_started","turn_id":"t2"})")});
  // Taken with turn "t2" open but still empty, so session, model, totals and the open turn's id
  // all have something to save.
  const CodexResumeState snap = f.parser.resume_state(777);
  EXPECT_EQ(snap.safe_offset, 777u);
  EXPECT_EQ(snap.session_id, "sid");
  EXPECT_EQ(snap.open_turn_id, "t2");
  // The running total itself, not the 5 - 1 = 4 input tokens credited to the message; the next
  // turn is measured from it.
  EXPECT_EQ(snap.cum_input, 5);

  const auto resumed = CodexSessionParser::resume("file-sid", "alice", snap);
  EXPECT_EQ(resumed.resume_state(777), snap);

  // A state without a session id leaves the id taken from the file name in force, and an absent
  // project path becomes "unknown".
  CodexResumeState empty;
  empty.safe_offset = 3;
  const auto fresh = CodexSessionParser::resume("from-name", "u", empty);
  EXPECT_EQ(fresh.session_id, "from-name");
  EXPECT_EQ(fresh.project_path, "unknown");
}

TEST(CodexLines, OffsetsSnapshotsAndPartialLastLine) {
  const std::string a = message("2024-05-01T10:00:00Z", "user", "q") + "\n";
  const std::string b = kComplete + "\n";
  const std::string c = message("2024-05-01T10:00:10Z", "user", "next") + "\n";
  // Cut off inside a string, as when the file is read while a line is still being written.
  const std::string partial = R"({"timestamp":"2024-05-01T10:00:11Z","type":"event)";
  std::istringstream in(a + b + c + partial);
  CodexSessionParser parser("s", "u");
  auto read = read_codex_lines(in, 0, parser);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->records.size(), 1u);
  // The safe offset lies just after the last line that closed a turn. The message "next" was read
  // too but belongs to an open turn, so it is neither returned nor passed by this offset.
  EXPECT_EQ(read->safe_offset, a.size() + b.size());
  EXPECT_EQ(read->end_offset, a.size() + b.size() + c.size() + partial.size());
  ASSERT_TRUE(read->snapshot);
  EXPECT_EQ(read->snapshot->safe_offset, read->safe_offset);

  // Resuming from the snapshot reads the open turn again and yields its message once.
  CodexSessionParser resumed = CodexSessionParser::resume("s", "u", *read->snapshot);
  // The stream holds only the bytes from the safe offset on, so that offset is passed along to
  // keep the ids the same as in a full read.
  std::istringstream rest(c + b);
  auto again = read_codex_lines(rest, read->safe_offset, resumed);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->records.size(), 1u);
  const auto& next = *again->records[0].get_if<Conv>();
  EXPECT_EQ(next.content_text, "next");
  EXPECT_EQ(next.message_uuid, "s:" + std::to_string(read->safe_offset) + ":0");
  // The parent is the message of the first read: the last id travels in the snapshot, so the chain
  // holds across the restart.
  EXPECT_EQ(next.parent_uuid, "s:0:0");
}

TEST(CodexLines, NoClosingLineKeepsTheStartAndInvalidUtf8IsPassedOver) {
  std::istringstream in(message("2024-05-01T10:00:00Z", "user", "q") + "\n");
  CodexSessionParser parser("s", "u");
  // 500 is the file position of the stream's first byte. With no turn closed it is returned
  // unchanged, so the next read starts there again and nothing is lost.
  auto read = read_codex_lines(in, 500, parser);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->records.empty());
  EXPECT_FALSE(read->snapshot);
  EXPECT_EQ(read->safe_offset, 500u);

  std::istringstream bad(kComplete + "\n\xFF\n");
  auto passed = read_codex_lines(bad, 0, parser);
  ASSERT_TRUE(passed);
  // The bad line is reported by the offset at which it starts, one line feed after the closing
  // line; reading then goes on, and the end lies past its one byte and line feed.
  EXPECT_EQ(passed->invalid_lines, std::vector<std::uint64_t>{kComplete.size() + 1});
  EXPECT_EQ(passed->end_offset, kComplete.size() + 3);
}

TEST(CodexHistory, PromptLines) {
  // "ts" counts whole seconds since the Unix epoch.
  auto p = parse_codex_history_line(R"({"session_id":"x","ts":1714557600,"text":"run tests"})", "alice");
  ASSERT_TRUE(p);
  EXPECT_EQ(plat::to_rfc3339(p->ts), "2024-05-01T10:00:00Z");
  EXPECT_EQ(p->prompt_text, "run tests");
  EXPECT_EQ(p->prompt_length, 9);
  EXPECT_EQ(p->project_path, std::nullopt);
  EXPECT_EQ(p->has_pasted_content, std::nullopt);
  EXPECT_EQ(p->agent_source, "codex");

  // A fractional, missing or out-of-range time falls back to the epoch and the prompt is kept; an
  // empty text or broken JSON, as below, drops the line.
  EXPECT_EQ(parse_codex_history_line(R"({"ts":1.5,"text":"x"})", "u")->ts, plat::kUnixEpoch);
  EXPECT_EQ(parse_codex_history_line(R"({"text":"x"})", "u")->ts, plat::kUnixEpoch);
  EXPECT_EQ(parse_codex_history_line(R"({"ts":9223372036854775807,"text":"x"})", "u")->ts, plat::kUnixEpoch);
  EXPECT_FALSE(parse_codex_history_line(R"({"ts":1,"text":""})", "u"));
  EXPECT_FALSE(parse_codex_history_line("nope", "u"));

  const std::string big(40000, 'x');
  auto long_prompt = parse_codex_history_line(R"({"ts":1,"text":")" + big + "\"}", "u");
  // The stored text is cut at 32768 bytes while the length still tells the full 40000, so a
  // shortened prompt can be recognized.
  EXPECT_EQ(long_prompt->prompt_text.size(), 32768u);
  EXPECT_EQ(long_prompt->prompt_length, 40000);
}

}  // namespace
}  // namespace tw
