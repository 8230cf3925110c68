/*
 * These tests fix what the usage readers return for the stats cache, cost cache, subagent
 * transcripts and telemetry events. Each test that needs files writes them into its own TempDir,
 * runs one reader and compares the records by position, so the order of the output is checked
 * along with the values. Telemetry tests pass the line as text and touch no file. The inputs mix
 * good entries with malformed ones, which shows whether a reader skips an entry, keeps it with
 * default values or returns nothing.
 */
#include <gtest/gtest.h>

#include "tidewright/src/parser/subagent_reader.hpp"
#include "tidewright/src/parser/telemetry_reader.hpp"
#include "tidewright/src/parser/tests/temp_dir.hpp"
#include "tidewright/src/parser/usage_cache_readers.hpp"

namespace tw {
namespace {

using testing::TempDir;

// Four entries give two records. 2024-02-30 is not a calendar day and 20240502 is a number, not a
// string, so both are dropped. A bad count does not drop its entry.
TEST(StatsCache, OneActivityPerRealDay) {
  TempDir dir;
  const auto path = dir.write("stats-cache.json", R"({"version":1,"dailyActivity":[
    {"date":"2024-05-01","messageCount":10,"sessionCount":2,"toolCallCount":-4},
    {"date":"2024-02-30","messageCount":1},
    {"date":20240502},
    {"date":"2024-05-03","messageCount":1.5,"sessionCount":"3"}]})");
  const auto out = parse_stats_cache(path, "alice");
  // An ASSERT ends the test here on a wrong size, so the indexing below cannot run past the end of
  // the vector.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].date_str, "2024-05-01");
  EXPECT_EQ(plat::to_rfc3339(out[0].ts), "2024-05-01T00:00:00Z");
  EXPECT_EQ(out[0].message_count, 10);
  EXPECT_EQ(out[0].session_count, 2);
  // Negative whole numbers pass through unchanged; counts are not clamped at zero.
  EXPECT_EQ(out[0].tool_call_count, -4);
  EXPECT_EQ(out[0].user_id, "alice");
  EXPECT_EQ(out[1].date_str, "2024-05-03");
  // The fraction 1.5 and the string "3" are not integers, so both counts become 0: no rounding and
  // no conversion from text.
  EXPECT_EQ(out[1].message_count, 0);
  EXPECT_EQ(out[1].session_count, 0);

  // A missing key, an object in place of the array and broken JSON all end in an empty result, not
  // an error.
  EXPECT_TRUE(parse_stats_cache(dir.write("a.json", R"({"other":[]})"), "u").empty());
  EXPECT_TRUE(parse_stats_cache(dir.write("b.json", R"({"dailyActivity":{}})"), "u").empty());
  EXPECT_TRUE(parse_stats_cache(dir.write("c.json", "[oops"), "u").empty());
}

// The input lists May 2 before May 1 and zeta before alpha, yet records come out by day and then
// by model name. The key "yesterday" is not a date and the value of 2024-05-03 is not an object,
// so neither gives a record.
TEST(CostCache, DaysThenModelsInKeyOrder) {
  TempDir dir;
  const auto path = dir.write("readout-cost-cache.json", R"({"days":{
    "2024-05-02":{"zeta":{"input":-5,"output":2,"cacheRead":"7","cacheWrite":4},"alpha":{"input":1}},
    "yesterday":{"m":{"input":1}},
    "2024-05-01":{"only":12},
    "2024-05-03":"not an object"}})");
  const auto out = parse_cost_cache(path, "alice");
  ASSERT_EQ(out.size(), 3u);
  // The model value 12 is not an object, but the model name still earns a record, with its token
  // counts at zero.
  EXPECT_EQ(out[0].date_str, "2024-05-01");
  EXPECT_EQ(out[0].model, "only");
  EXPECT_EQ(out[0].input_tokens + out[0].output_tokens + out[0].cache_read_tokens + out[0].cache_write_tokens, 0);
  EXPECT_EQ(out[1].model, "alpha");
  EXPECT_EQ(out[1].input_tokens, 1);
  EXPECT_EQ(out[2].model, "zeta");
  EXPECT_EQ(out[2].input_tokens, -5);
  EXPECT_EQ(out[2].output_tokens, 2);
  // cacheRead is the string "7", which counts as 0 while the other three fields of the same model
  // keep their values.
  EXPECT_EQ(out[2].cache_read_tokens, 0);
  EXPECT_EQ(out[2].cache_write_tokens, 4);
  EXPECT_EQ(out[2].total_cost_usd, std::nullopt);
  EXPECT_EQ(plat::to_rfc3339(out[2].ts), "2024-05-02T00:00:00Z");

  EXPECT_TRUE(parse_cost_cache(dir.write("x.json", R"({"days":[]})"), "u").empty());
}

// A short run with its awkward spots: one line ends in CRLF, one is not JSON, and the last has no
// line feed. The final record, at 01.5 s, is also earlier than the assistant record at 01.9999 s.
constexpr const char* kAgentLines =
    R"({"type":"user","agentId":"abc","cwd":"/repo","gitBranch":"feat","timestamp":"2024-05-01T10:00:00Z","message":{"role":"user","content":"go"}})"
    "\n"
    R"({"type":"assistant","timestamp":"2024-05-01T10:00:01.9999Z","message":{"usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":7},"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}},{"type":"tool_use","id":"t2","name":"Read","input":{"file_path":"/a"}}]}})"
    "\r\n"
    "garbage line\n"
    R"({"type":"user","timestamp":"2024-05-01T10:00:01.5Z","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})";

// Five records are expected: two conversations, the answered call t1, the unanswered call t2 and
// the summary. The line holding only a tool result adds no conversation of its own, and the
// garbage line is skipped.
TEST(SubagentReader, LineRecordsThenUnansweredCallsThenSummary) {
  TempDir dir;
  const auto path = dir.write("p/sess/subagents/agent-abc.jsonl", kAgentLines);
  dir.write("p/sess/subagents/agent-abc.meta.json", R"({"agentType":"Explore"})");
  const auto out = parse_subagent_meta(path, "parent-1", "alice");
  ASSERT_EQ(out.size(), 5u);
  EXPECT_TRUE(out[0].is<SessionRecord::Conversation>());
  EXPECT_TRUE(out[1].is<SessionRecord::Conversation>());
  ASSERT_TRUE(out[2].is<SessionRecord::ToolCall>());
  EXPECT_EQ(out[2].get_if<SessionRecord::ToolCall>()->tool_use_id, "t1");
  ASSERT_TRUE(out[3].is<SessionRecord::ToolCall>());
  const auto& unanswered = *out[3].get_if<SessionRecord::ToolCall>();
  EXPECT_EQ(unanswered.tool_use_id, "t2");
  // No result ever arrived for t2, so its status stays unset instead of reading as success or
  // error.
  EXPECT_EQ(unanswered.tool_result_status, std::nullopt);
  EXPECT_EQ(unanswered.is_subagent, true);

  const auto& first = *out[0].get_if<SessionRecord::Conversation>();
  // The session id is the argument given to the reader, not the "sess" folder in the path.
  EXPECT_EQ(first.session_id, "parent-1");
  EXPECT_EQ(first.agent_id, "abc");
  EXPECT_EQ(first.is_subagent, true);

  const auto& s = *out[4].get_if<SessionRecord::Subagent>();
  EXPECT_EQ(s.parent_session_id, "parent-1");
  EXPECT_EQ(s.agent_id, "abc");
  EXPECT_EQ(s.agent_type, "Explore");
  EXPECT_EQ(plat::to_rfc3339(s.ts), "2024-05-01T10:00:00Z");
  // Only conversation records count as messages, so the tool-result line is left out: 2, not 3.
  EXPECT_EQ(s.message_count, 2);
  EXPECT_EQ(s.tool_call_count, 2);
  EXPECT_EQ(s.total_input_tokens, 10);
  EXPECT_EQ(s.total_output_tokens, 5);
  EXPECT_EQ(s.total_cache_read_tokens, 100);
  // The span runs from 10:00:00 to the latest time, 10:00:01.9999, not to the last line's 01.5.
  // That is 1999.9 ms, cut down to 1999.
  EXPECT_EQ(s.duration_ms, 1999);
  EXPECT_EQ(s.project_path, "/repo");
  EXPECT_EQ(s.git_branch, "feat");
  EXPECT_EQ(s.user_id, "alice");
}

// The cases fix the precedence of the keys. A present agentType that is not a string gives
// "unknown" and does not fall through to type, and agent_type wins over type.
TEST(SubagentReader, AgentTypeFromMetadataKeys) {
  TempDir dir;
  const auto path = dir.write("agent-x.jsonl", "");
  struct Case {
    const char* meta;  // nullptr: no metadata file
    const char* type;
  } cases[] = {
      {nullptr, "unknown"},
      {R"({"agentType":7,"type":"general"})", "unknown"},
      {R"({"type":"general"})", "general"},
      {R"({"agent_type":"plan","type":"general"})", "plan"},
      {R"({"name":"x"})", "unknown"},
      {"{broken", "unknown"},
      {"[\"agentType\"]", "unknown"},
  };
  for (const auto& c : cases) {
    // The cases share one directory, so the previous case's file must go first; otherwise the case
    // without metadata would read it.
    std::filesystem::remove(dir.path() / "agent-x.meta.json");
    if (c.meta != nullptr) dir.write("agent-x.meta.json", c.meta);
    const auto out = parse_subagent_meta(path, "p", "u");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get_if<SessionRecord::Subagent>()->agent_type, c.type) << (c.meta ? c.meta : "none");
  }
}

// An empty transcript still yields its summary, with the epoch as time and zero totals. A file
// name without the "agent-" prefix is used whole as the agent id.
TEST(SubagentReader, EmptyRunAndNamesWithoutPrefix) {
  TempDir dir;
  const auto out = parse_subagent_meta(dir.write("worker.jsonl", ""), "p", "u");
  ASSERT_EQ(out.size(), 1u);
  const auto& s = *out[0].get_if<SessionRecord::Subagent>();
  EXPECT_EQ(s.agent_id, "worker");
  EXPECT_EQ(s.ts, plat::kUnixEpoch);
  EXPECT_EQ(s.message_count, 0);
  EXPECT_EQ(s.tool_call_count, 0);
  EXPECT_EQ(s.total_input_tokens, 0);
  EXPECT_EQ(s.duration_ms, std::nullopt);
  EXPECT_EQ(s.project_path, "");
  EXPECT_EQ(s.git_branch, std::nullopt);

  // One timed record: no span, so no duration.
  const auto single = parse_subagent_meta(
      dir.write("agent-one.jsonl", R"({"type":"user","timestamp":"2024-01-01T00:00:00Z","message":{"content":"x"}})"),
      "p", "u");
  EXPECT_EQ(single.back().get_if<SessionRecord::Subagent>()->duration_ms, std::nullopt);

  // A missing file and one that is not valid UTF-8 give no summary at all, unlike the empty file
  // above.
  EXPECT_TRUE(parse_subagent_meta(dir.path() / "agent-missing.jsonl", "p", "u").empty());
  EXPECT_TRUE(parse_subagent_meta(dir.write("agent-bad.jsonl", "\xFF\n"), "p", "u").empty());
}

TEST(TelemetryReader, ReadsEventDataAndItsEnv) {
  const auto t = parse_telemetry_event(
      R"(  {"event_data":{"event_name":"tengu_start","session_id":"s-1","client_timestamp":"2024-05-01T12:00:00.5+02:00",)"
      R"("model":"m","device_id":"d","user_type":"ant","entrypoint":"cli","is_interactive":true,)"
      R"("env":{"version":"1.0.0","platform":"linux"},"betas":"b1,b2","additional_metadata":"{\"k\":1}"}} )",
      "alice");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->session_id, "s-1");
  EXPECT_EQ(t->event_name, "tengu_start");
  // The +02:00 offset is converted to UTC, so 12:00:00.5 becomes 10:00:00.500.
  EXPECT_EQ(plat::to_rfc3339(t->ts), "2024-05-01T10:00:00.500Z");
  EXPECT_EQ(t->model, "m");
  EXPECT_EQ(t->device_id, "d");
  EXPECT_EQ(t->user_type, "ant");
  EXPECT_EQ(t->entrypoint, "cli");
  EXPECT_EQ(t->is_interactive, true);
  EXPECT_EQ(t->cc_version, "1.0.0");
  EXPECT_EQ(t->platform, "linux");
  EXPECT_EQ(t->betas, "b1,b2");
  // The metadata arrives as JSON text inside a JSON string, so one level of escaping is gone in
  // the result.
  EXPECT_EQ(t->metadata_json, R"({"k":1})");
  EXPECT_EQ(t->user_id, "alice");
}

TEST(TelemetryReader, DefaultsAndDrops) {
  const auto t = parse_telemetry_event(
      R"({"event_data":{"event_name":"e","client_timestamp":"2024-05-01T10:00:00Z","version":"1.0",)"
      R"("is_interactive":"true","additional_metadata":{"k":1}}})",
      "u");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->session_id, "unknown");
  // The version here sits directly in event_data; only the one inside env fills cc_version.
  // Likewise the string "true" is no flag, and metadata given as an object is not taken.
  EXPECT_EQ(t->cc_version, std::nullopt);
  EXPECT_EQ(t->is_interactive, std::nullopt);
  EXPECT_EQ(t->metadata_json, std::nullopt);

  // An event needs a name and a readable time inside event_data. Epoch seconds in a string do not
  // count as a time, and the same fields at top level are not looked at.
  for (const char* line : {"", "{}", R"({"event_data":{"client_timestamp":"2024-05-01T10:00:00Z"}})",
                           R"({"event_data":{"event_name":"e"}})",
                           R"({"event_data":{"event_name":"e","client_timestamp":"1714557600"}})",
                           R"({"event_name":"e","client_timestamp":"2024-05-01T10:00:00Z"})"}) {
    EXPECT_FALSE(parse_telemetry_event(line, "u")) << line;
  }
}

}  // namespace
}  // namespace tw
