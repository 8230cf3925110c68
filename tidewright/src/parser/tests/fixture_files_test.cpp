// Every reader over a small file of its kind, shaped like what Claude Code and Codex write (see
// tests/fixtures): the whole file read the way the backfill reads it, and the records checked.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "platform/fs/files.hpp"
#include "tidewright/src/parser/codex_files.hpp"
#include "tidewright/src/parser/codex_history_reader.hpp"
#include "tidewright/src/parser/codex_session_parser.hpp"
#include "tidewright/src/parser/debug_log_reader.hpp"
#include "tidewright/src/parser/file_edit_reader.hpp"
#include "tidewright/src/parser/file_inputs.hpp"
#include "tidewright/src/parser/history_reader.hpp"
#include "tidewright/src/parser/plan_reader.hpp"
#include "tidewright/src/parser/subagent_reader.hpp"
#include "tidewright/src/parser/task_reader.hpp"
#include "tidewright/src/parser/telemetry_reader.hpp"
#include "tidewright/src/parser/todo_reader.hpp"
#include "tidewright/src/parser/transcript_reader.hpp"
#include "tidewright/src/parser/usage_cache_readers.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;
using Conv = SessionRecord::Conversation;
using Call = SessionRecord::ToolCall;
using Kind = SessionRecord::Kind;

// The build must define the macro. The paths below are built from this one at start-up in the
// order they are written, so it has to stay first.
const fs::path kFixtures = PARSER_FIXTURES_DIR;
const fs::path kClaude = kFixtures / "claude";
const fs::path kCodex = kFixtures / "codex";
constexpr const char* kSession = "5d1f0c2e-7a4b-4c11-9e0a-3f2b8c6d9e01";
constexpr const char* kCodexSession = "0199a213-81c0-7800-8aa1-bbab2a035a53";

// A file that can't be read is reported with its path and then treated as empty. The caller goes
// on and fails at its own count check, not by reading an empty optional. ASSERT_TRUE would not
// compile here, because it needs a function that returns void.
std::string file_text(const fs::path& path) {
  auto text = plat::read_file(path);
  EXPECT_TRUE(text) << path;
  return text ? *text : std::string();
}

std::string rfc(Timestamp t) { return plat::to_rfc3339(t); }

// Reduces records to their kinds, so that a test can check number and order in one assertion. The
// tests do this before they take records by index, since get_if gives null for a record of another
// kind.
std::vector<Kind> kinds(const std::vector<SessionRecord>& records) {
  std::vector<Kind> out;
  for (const auto& r : records) out.push_back(r.kind());
  return out;
}

// All lines go through one context in file order, because it remembers tool uses until their
// results arrive. A line can give no record, one or several.
TEST(FixtureFiles, SessionTranscript) {
  const fs::path path = kClaude / "projects" / "-home-dev-shop" / (std::string(kSession) + ".jsonl");
  TranscriptContext ctx(kSession, (kClaude / "projects" / "-home-dev-shop").string(), "alice");
  std::vector<SessionRecord> records;
  // The lines are views into this string, so it needs a name and must live as long as the loop.
  // Splitting the returned temporary directly would leave the views dangling.
  const std::string content = file_text(path);
  for (std::string_view line : split_lines(content)) {
    for (auto& r : parse_session_line(line, ctx)) records.push_back(std::move(r));
  }

  // A call gets its record when its result is read, not when it is requested. That is why the Grep
  // call comes after the system message. This check must pass before the fixed indexes below can
  // be used.
  ASSERT_EQ(kinds(records), (std::vector<Kind>{Kind::Session, Kind::Conversation, Kind::Conversation, Kind::ToolCall,
                                               Kind::Conversation, Kind::ToolCall, Kind::Conversation, Kind::ToolCall,
                                               Kind::Conversation, Kind::Conversation}));
  const auto& start = *records[0].get_if<SessionRecord::Session>();
  EXPECT_EQ(start.event_type, "start");
  EXPECT_EQ(start.project_path, "/home/dev/shop");
  EXPECT_EQ(start.cc_version, "2.0.14");
  EXPECT_EQ(rfc(start.ts), "2025-10-01T09:00:00Z");

  const auto& prompt = *records[1].get_if<Conv>();
  // The escapes are the UTF-8 bytes of a dash and a check mark, which must come through unchanged.
  EXPECT_EQ(prompt.content_text, "The checkout test fails about once in ten runs \xE2\x80\x94 can you look? \xE2\x9C\x93");
  EXPECT_EQ(prompt.parent_uuid, "p-1");

  const auto& reply = *records[2].get_if<Conv>();
  EXPECT_EQ(reply.content_types, R"(["thinking","text","tool_use"])");
  // The text holds just the text block; the thinking and the tool use show up in content_types
  // alone.
  EXPECT_EQ(reply.content_text, "Let me read the test.");
  EXPECT_EQ(reply.input_tokens, 1200);
  EXPECT_EQ(reply.cache_write_tokens, 3400);
  EXPECT_EQ(reply.cache_read_tokens, 15000);
  EXPECT_EQ(reply.output_tokens, 210);
  EXPECT_EQ(reply.request_id, "req_01");
  EXPECT_EQ(reply.git_branch, "main");

  const auto& read = *records[3].get_if<Call>();
  EXPECT_EQ(read.tool_name, "Read");
  EXPECT_EQ(read.message_uuid, "a-1");
  EXPECT_EQ(read.tool_input_path, "/home/dev/shop/tests/checkout.test.ts");
  EXPECT_EQ(read.tool_input_json, R"({"file_path":"/home/dev/shop/tests/checkout.test.ts","limit":200})");
  EXPECT_EQ(read.tool_result_status, "success");
  // The status is "success" although there is no error flag. An absent flag stays empty and is not
  // turned into false, while the Bash call below has it set to true and gets the status "error".
  EXPECT_EQ(read.tool_result_is_error, std::nullopt);
  EXPECT_EQ(read.duration_ms, 242);
  EXPECT_EQ(read.model, "claude-sonnet-4-5-20250929");

  // The line before ends in a carriage return and a line feed; the branch changed on it.
  const auto& two_tools = *records[4].get_if<Conv>();
  EXPECT_EQ(two_tools.content_types, R"(["tool_use"])");
  // A message without a text block has no text at all, which is different from an empty string.
  EXPECT_EQ(two_tools.content_text, std::nullopt);
  EXPECT_EQ(two_tools.git_branch, "fix/checkout-flake");

  const auto& bash = *records[5].get_if<Call>();
  EXPECT_EQ(bash.tool_input_command, "npm test -- checkout");
  EXPECT_EQ(bash.tool_result_is_error, true);
  EXPECT_EQ(bash.tool_result_status, "error");
  EXPECT_EQ(bash.duration_ms, 8250);
  EXPECT_EQ(bash.git_branch, "fix/checkout-flake");

  const auto& system = *records[6].get_if<Conv>();
  EXPECT_EQ(system.msg_type, "system");
  EXPECT_EQ(system.content_text, "Conversation compacted");

  const auto& grep = *records[7].get_if<Call>();
  EXPECT_EQ(grep.tool_input_pattern, "setTimeout\\(");
  // This is compared as plain text, so a change of key order, spacing or escaping in the writer
  // breaks it. Here the keys are in alphabetical order without spaces.
  EXPECT_EQ(grep.tool_input_json, R"({"output_mode":"content","path":"/home/dev/shop/src","pattern":"setTimeout\\("})");
  EXPECT_EQ(grep.tool_result_content, "src/checkout.ts:42:  setTimeout(resolve, 5000)");
  EXPECT_EQ(grep.duration_ms, 50000);

  const auto& mixed = *records[8].get_if<Conv>();
  // The line mixes a tool result with typed text. It still gives a conversation record, and the
  // text of the tool result stays out of content_text.
  EXPECT_EQ(mixed.content_types, R"(["tool_result","text"])");
  EXPECT_EQ(mixed.content_text, "Also keep the timeout configurable.");

  // The last line was cut off while being written; its tool use never got a result.
  EXPECT_EQ(records[9].get_if<Conv>()->message_uuid, "a-3");
  // Without a result the call is not recorded but stays in the context, so it is missing from the
  // ten records above.
  ASSERT_EQ(ctx.pending_tool_calls.size(), 1u);
  EXPECT_EQ(ctx.pending_tool_calls.begin()->second.tool_input_path, "/home/dev/shop/src/checkout.ts");
}

// Here one call reads the whole file, so the end of the run is known. A tool use without an answer
// is therefore recorded too, unlike in the session transcript, and a summary of the run comes
// last.
TEST(FixtureFiles, SubagentTranscriptWithMetadata) {
  const fs::path path =
      kClaude / "projects" / "-home-dev-shop" / kSession / "subagents" / "agent-a7c31e9.jsonl";
  const auto records = parse_subagent_meta(path, kSession, "alice");
  ASSERT_EQ(kinds(records), (std::vector<Kind>{Kind::Conversation, Kind::Conversation, Kind::ToolCall,
                                               Kind::Conversation, Kind::ToolCall, Kind::Subagent}));
  // Leaves out the summary at the end. Writing i + 1 on the left avoids subtracting from an
  // unsigned size. Tool calls are passed over because get_if gives null for them.
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    if (const auto* c = records[i].get_if<Conv>()) {
      EXPECT_EQ(c->is_subagent, true);
      EXPECT_EQ(c->agent_id, "a7c31e9");
      // The messages carry the session of the parent, so agent_id is what tells them from the
      // parent's own.
      EXPECT_EQ(c->session_id, kSession);
    }
  }
  EXPECT_EQ(records[4].get_if<Call>()->tool_result_status, std::nullopt);  // never answered
  const auto& run = *records.back().get_if<SessionRecord::Subagent>();
  EXPECT_EQ(run.parent_session_id, kSession);
  EXPECT_EQ(run.agent_id, "a7c31e9");
  EXPECT_EQ(run.agent_type, "Explore");
  EXPECT_EQ(rfc(run.ts), "2025-10-01T09:02:00Z");
  // The totals agree with the records above: three conversations and two calls, the unanswered one
  // included.
  EXPECT_EQ(run.message_count, 3);
  EXPECT_EQ(run.tool_call_count, 2);
  EXPECT_EQ(run.total_input_tokens, 520);
  EXPECT_EQ(run.total_output_tokens, 74);
  EXPECT_EQ(run.total_cache_read_tokens, 2600);
  EXPECT_EQ(run.duration_ms, 4250);
  EXPECT_EQ(run.project_path, "/home/dev/shop");
  EXPECT_EQ(run.git_branch, "fix/checkout-flake");
}

// Each line stands alone, so no context is needed and a line that can't be used costs just its own
// prompt.
TEST(FixtureFiles, PromptHistory) {
  std::vector<SessionRecord::Prompt> prompts;
  const std::string content = file_text(kClaude / "history.jsonl");
  for (std::string_view line : split_lines(content)) {
    if (auto p = parse_history_line(line, "alice")) prompts.push_back(std::move(*p));
  }
  ASSERT_EQ(prompts.size(), 3u);  // a string timestamp, a blank line and a cut-off line are dropped
  EXPECT_EQ(prompts[0].prompt_text, "fix the flaky checkout test");
  EXPECT_EQ(rfc(prompts[0].ts), "2025-10-01T09:00:05.120Z");
  EXPECT_EQ(prompts[0].has_pasted_content, false);
  EXPECT_EQ(prompts[0].project_path, "/home/dev/shop");
  EXPECT_EQ(prompts[1].has_pasted_content, true);
  EXPECT_EQ(prompts[2].prompt_length, 17);  // "résumé the work": 15 letters, two of them of two bytes
  EXPECT_EQ(prompts[2].project_path, std::nullopt);
  // The flag has three states: true, false and not known. The three prompts cover one each.
  EXPECT_EQ(prompts[2].has_pasted_content, std::nullopt);
  EXPECT_EQ(rfc(prompts[2].ts), "2025-10-01T09:05:00.999Z");
}

TEST(FixtureFiles, PlansTasksAndTodos) {
  const auto plan = parse_plan_file(kClaude / "plans" / "fix-checkout-timeouts.md", "alice");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].title, "Make the checkout timeout configurable");
  // The id is the file name without its extension, and the session is the name of the directory
  // the plan lies in.
  EXPECT_EQ(plan[0].task_id, "fix-checkout-timeouts");
  EXPECT_EQ(plan[0].session_id, "plans");
  EXPECT_EQ(plan[0].description, file_text(kClaude / "plans" / "fix-checkout-timeouts.md"));
  const auto untitled = parse_plan_file(kClaude / "plans" / "quiet-refactor.md", "alice");
  ASSERT_EQ(untitled.size(), 1u);
  // Without a title in the text the file name serves, with its hyphen turned into a space.
  EXPECT_EQ(untitled[0].title, "quiet refactor");

  const fs::path tasks = kClaude / "tasks" / kSession;
  const auto one = parse_task_file(tasks / "1.json", "alice");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].session_id, kSession);
  EXPECT_EQ(one[0].title, "Reproduce the flaky test");
  EXPECT_EQ(one[0].blocks, R"(["2"])");
  // An empty list is kept as the text "[]", so it differs from a field that is not there.
  EXPECT_EQ(one[0].blocked_by, "[]");
  // The time is that of the file on disk, which changes with every checkout, so the expected value
  // is read and not written out.
  EXPECT_EQ(one[0].ts, file_modified_time(tasks / "1.json"));
  const auto two = parse_task_file(tasks / "2.json", "alice");
  // One task file can hold several tasks, so the reader returns a list and the ids can differ from
  // the file name: "2.json" also gives task 3.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].blocked_by, R"(["1"])");
  EXPECT_EQ(two[1].task_id, "3");
  EXPECT_EQ(two[1].title, "Update the docs");
  EXPECT_EQ(two[1].status, std::nullopt);

  const std::string stem = std::string(kSession) + "-agent-" + kSession;
  const auto todos = parse_todo_file(kClaude / "todos" / (stem + ".json"), "alice");
  ASSERT_EQ(todos.size(), 2u);  // the item with an empty content is skipped
  EXPECT_EQ(todos[0].session_id, kSession);
  EXPECT_EQ(todos[0].task_id, stem);
  EXPECT_EQ(todos[0].priority, "high");
  EXPECT_EQ(todos[1].title, "Write the fix");
  EXPECT_EQ(todos[1].task_id, "todo-3");
}

TEST(FixtureFiles, UsageCachesAndTelemetry) {
  const auto days = parse_stats_cache(kClaude / "stats-cache.json", "alice");
  ASSERT_EQ(days.size(), 2u);  // the thirtieth of February is skipped
  EXPECT_EQ(days[0].date_str, "2025-09-30");
  EXPECT_EQ(days[0].message_count, 120);
  EXPECT_EQ(days[1].tool_call_count, 0);  // 31.5 is not an integer
  // A day has no time of its own, so its timestamp is midnight UTC at its start.
  EXPECT_EQ(rfc(days[1].ts), "2025-10-01T00:00:00Z");

  const auto costs = parse_cost_cache(kClaude / "readout-cost-cache.json", "alice");
  ASSERT_EQ(costs.size(), 3u);
  EXPECT_EQ(costs[0].date_str, "2025-09-30");
  EXPECT_EQ(costs[0].output_tokens, 0);  // written as a string
  // A negative count is passed on as it is. Code that sums these numbers can't assume they are at
  // least 0.
  EXPECT_EQ(costs[0].cache_read_tokens, -5);
  EXPECT_EQ(costs[1].model, "claude-haiku-4-5-20251001");
  EXPECT_EQ(costs[2].model, "claude-sonnet-4-5-20250929");
  EXPECT_EQ(costs[2].cache_write_tokens, 3400);

  std::vector<SessionRecord::Telemetry> events;
  const fs::path telemetry = kClaude / "telemetry" / (std::string("1p_failed_events.") + kSession + ".json");
  const std::string content = file_text(telemetry);
  for (std::string_view line : split_lines(content)) {
    if (auto t = parse_telemetry_event(line, "alice")) events.push_back(std::move(*t));
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_name, "tengu_startup");
  EXPECT_EQ(events[0].session_id, kSession);
  EXPECT_EQ(events[0].cc_version, "2.0.14");
  EXPECT_EQ(events[0].platform, "linux");
  EXPECT_EQ(events[0].is_interactive, true);
  EXPECT_EQ(events[0].metadata_json, R"({"rh":"abc"})");
  // The session id is a plain word here, while the other fields this event lacks are left empty.
  EXPECT_EQ(events[1].session_id, "unknown");
  EXPECT_EQ(rfc(events[1].ts), "2025-10-01T09:00:00Z");
  EXPECT_EQ(events[1].is_interactive, std::nullopt);
  EXPECT_EQ(events[1].cc_version, std::nullopt);
  EXPECT_EQ(events[1].metadata_json, std::nullopt);
}

TEST(FixtureFiles, FileHistoryAndDebugLog) {
  const fs::path versions = kClaude / "file-history" / kSession;
  const auto v1 = parse_file_edit(versions / "3f9a1c0d2b7e6a54@v1", kSession, "alice");
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->file_hash, "3f9a1c0d2b7e6a54");
  EXPECT_EQ(v1->lines_added, 5);
  EXPECT_EQ(v1->lines_removed, 0);
  EXPECT_EQ(v1->language, "TypeScript");
  // The size is taken from the disk, so the check holds even if the fixture's line endings change.
  // The cast is there because file_size returns an unsigned type.
  EXPECT_EQ(v1->file_size_bytes, static_cast<std::int64_t>(fs::file_size(versions / "3f9a1c0d2b7e6a54@v1")));
  const auto v2 = parse_file_edit(versions / "3f9a1c0d2b7e6a54@v2", kSession, "alice");
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->version, 2);
  // A changed line counts twice, as one added and one removed.
  EXPECT_EQ(v2->lines_added, 1);
  EXPECT_EQ(v2->lines_removed, 1);
  const auto orphan = parse_file_edit(versions / "9b0e77aa11c2d3e4@v3", kSession, "alice");  // no v2 beside it
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->lines_added, 5);
  EXPECT_EQ(orphan->lines_removed, 0);
  // The version name has no extension, so this one can come from the content alone.
  EXPECT_EQ(orphan->file_extension, ".py");

  std::vector<SessionRecord::DebugLog> logs;
  const std::string content = file_text(kClaude / "debug" / (std::string(kSession) + ".txt"));
  for (std::string_view line : split_lines(content)) {
    if (auto l = parse_debug_log(line, kSession, "alice")) logs.push_back(std::move(*l));
  }
  ASSERT_EQ(logs.size(), 4u);  // stack-trace lines and a time without seconds are dropped
  EXPECT_EQ(logs[0].log_component, std::nullopt);
  EXPECT_EQ(logs[1].log_component, "mcp");
  // Just the first bracket after the level is the component; a second one stays in the message.
  EXPECT_EQ(logs[1].log_message, "[playwright] Starting connection");
  EXPECT_EQ(logs[2].log_level, "ERROR");
  EXPECT_EQ(logs[3].log_component, "hooks");
  EXPECT_EQ(rfc(logs[3].ts), "2025-10-01T09:00:02Z");
}

// Built from kCodex, so it must stand below it. The file name ends in the session id, which the
// parser gets from the path.
const fs::path kRollout = kCodex / "sessions" / "2025" / "10" / "01" /
                          (std::string("rollout-2025-10-01T10-00-00-") + kCodexSession + ".jsonl");

// Reads `bytes` (the file from `start` on) with `parser`.
CodexLinesRead read_codex(const std::string& bytes, std::uint64_t start, CodexSessionParser& parser) {
  // The stream starts at its own beginning and nothing is skipped in it. The caller must cut the
  // bytes at the same place it passes as `start`, or the offsets that come back will not match the
  // file.
  std::istringstream in(bytes);
  auto read = read_codex_lines(in, start, parser);
  EXPECT_TRUE(read) << (read ? "" : read.error().message());
  return read ? std::move(*read) : CodexLinesRead{};
}

TEST(FixtureFiles, CodexRollout) {
  ASSERT_TRUE(is_codex_rollout_file(kRollout));
  const std::string text = file_text(kRollout);
  CodexSessionParser parser(codex_session_id_from_path(kRollout), "alice");
  const auto read = read_codex(text, 0, parser);
  const auto& r = read.records;
  ASSERT_EQ(kinds(r), (std::vector<Kind>{Kind::Session, Kind::Conversation, Kind::ToolCall, Kind::ToolCall,
                                         Kind::ToolCall, Kind::Conversation, Kind::Conversation, Kind::ToolCall,
                                         Kind::Conversation}));
  EXPECT_EQ(read.end_offset, text.size());
  // end_offset says how far the bytes were read, safe_offset where a later read may start. The
  // second is smaller because the last line is incomplete, and resuming at the end would lose its
  // beginning.
  EXPECT_LT(read.safe_offset, text.size());

  const auto& start = *r[0].get_if<SessionRecord::Session>();
  EXPECT_EQ(start.session_id, kCodexSession);
  EXPECT_EQ(start.git_branch, "main");
  EXPECT_EQ(start.cc_version, "0.44.0");

  const auto& prompt = *r[1].get_if<Conv>();
  EXPECT_EQ(prompt.content_text, "Make the checkout timeout configurable \xE2\x80\x94 caf\xC3\xA9 \xE2\x9C\x93");
  // The parent id is made up of the session id and two numbers, so it must come out the same on
  // each read of the file.
  EXPECT_EQ(prompt.parent_uuid, std::string(kCodexSession) + ":0:0");
  EXPECT_EQ(prompt.request_id, "turn-1");

  const auto& rg = *r[2].get_if<Call>();
  EXPECT_EQ(rg.tool_name, "Bash");
  EXPECT_EQ(rg.tool_input_command, "rg -n setTimeout src");
  EXPECT_EQ(rg.tool_result_status, "success");
  EXPECT_EQ(rg.duration_ms, 400);
  const auto& patch = *r[3].get_if<Call>();
  EXPECT_EQ(patch.tool_name, "Edit");
  EXPECT_EQ(patch.tool_input_path, "/home/dev/shop/src/checkout.ts");
  // Here the flag is false, where the successful Read call of the session transcript above leaves
  // it empty. Both forms go with a call that worked.
  EXPECT_EQ(patch.tool_result_is_error, false);
  const auto& test = *r[4].get_if<Call>();
  EXPECT_EQ(test.tool_result_status, "error");

  // The turn's assistant record comes after its three calls, hence index 5.
  const auto& answer = *r[5].get_if<Conv>();
  EXPECT_EQ(answer.msg_type, "assistant");
  EXPECT_EQ(answer.input_tokens, 2500);
  EXPECT_EQ(answer.cache_read_tokens, 6500);
  EXPECT_EQ(answer.output_tokens, 650);
  EXPECT_EQ(answer.reasoning_output_tokens, 128);
  EXPECT_EQ(answer.content_types, R"(["text","thinking"])");
  EXPECT_EQ(answer.reasoning_effort, "medium");

  // The aborted turn: its unanswered call with arguments that are not JSON, and a synthetic answer.
  const auto& unanswered = *r[7].get_if<Call>();
  EXPECT_EQ(unanswered.tool_input_command, std::nullopt);
  // Arguments that don't parse are kept as raw text; the closing brace is missing here. So this
  // field may hold text that is not valid JSON, and the command can't be taken from it.
  EXPECT_EQ(unanswered.tool_input_json, R"({"cmd":"npm test -- --all")");
  const auto& synthetic = *r[8].get_if<Conv>();
  EXPECT_EQ(synthetic.stop_reason, "aborted");
  EXPECT_EQ(synthetic.request_id, "turn-2");
  EXPECT_EQ(synthetic.input_tokens, 500);
  EXPECT_EQ(synthetic.content_types, std::nullopt);
  EXPECT_EQ(rfc(synthetic.ts), "2025-10-01T10:05:02Z");
  EXPECT_EQ(synthetic.reasoning_effort, "high");
}

// Stopping after any complete line and resuming from the snapshot yields exactly the records of one
// uninterrupted read.
TEST(FixtureFiles, CodexResumeAtEveryLineGivesTheSameRecords) {
  const std::string text = file_text(kRollout);
  const std::string sid = codex_session_id_from_path(kRollout);
  CodexSessionParser whole(sid, "alice");
  const auto expected = read_codex(text, 0, whole).records;

  std::vector<std::size_t> cuts = {0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cut goes after the line feed, so each prefix ends in a complete line. For "ab\ncd" the
    // cuts are 0, 3 and, from the step below, 5.
    if (text[i] == '\n') cuts.push_back(i + 1);
  }
  cuts.push_back(text.size());  // the file ends in a line still being written

  for (const std::size_t cut : cuts) {
    CodexSessionParser first(sid, "alice");
    auto part = read_codex(text.substr(0, cut), 0, first);
    std::uint64_t resume_at = 0;
    CodexSessionParser second(sid, "alice");
    if (part.snapshot) {
      // This may lie before the cut. The bytes between are then read a second time, yet their
      // records must not appear twice, because those of the first part are kept.
      resume_at = part.snapshot->safe_offset;
      second = CodexSessionParser::resume(sid, "alice", *part.snapshot);
    } else {
      // Without a snapshot the second read starts at byte 0 with a fresh parser and gives
      // everything again, so the first records must go or they would be doubled.
      part.records.clear();
    }
    // The text is cut at the same offset the parser is told, so positions still count from the
    // start of the file.
    auto rest = read_codex(text.substr(resume_at), resume_at, second);
    auto records = std::move(part.records);
    for (auto& rec : rest.records) records.push_back(std::move(rec));
    EXPECT_EQ(records, expected) << "stopped at byte " << cut;
  }
}

TEST(FixtureFiles, CodexPromptHistory) {
  std::vector<SessionRecord::Prompt> prompts;
  const std::string content = file_text(kCodex / "history.jsonl");
  for (std::string_view line : split_lines(content)) {
    if (auto p = parse_codex_history_line(line, "alice")) prompts.push_back(std::move(*p));
  }
  ASSERT_EQ(prompts.size(), 3u);  // the empty text is dropped
  EXPECT_EQ(rfc(prompts[0].ts), "2025-10-01T10:00:05Z");
  EXPECT_EQ(prompts[0].agent_source, "codex");
  // Times are whole seconds here, not milliseconds. A bad or absent time keeps the prompt and
  // falls back to 1970, while the other history reader drops a line whose timestamp is a string.
  EXPECT_EQ(rfc(prompts[1].ts), "1970-01-01T00:00:00Z");  // 1759313100.5 is not whole seconds
  EXPECT_EQ(rfc(prompts[2].ts), "1970-01-01T00:00:00Z");  // no ts
}

}  // namespace
}  // namespace tw
