/*
 * Drives parse_session_line, which takes one JSON line and a TranscriptContext and returns the
 * records that line completes, possibly none. The context is the shared state: a tool use waits
 * there until a result with its id arrives, and version, branch, project path and agent id carry
 * over to later lines. Lines given to one context must therefore come in transcript order, and
 * each test starts with a new one. The time tests call the timestamp readers directly.
 */
#include "tidewright/src/parser/transcript_reader.hpp"
#include "tidewright/src/parser/json_values.hpp"
#include "tidewright/src/parser/record_time.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

using Conv = SessionRecord::Conversation;
using Call = SessionRecord::ToolCall;

// The path differs from every cwd in the test lines, so an expectation shows whether the starting
// value or the line's own was used.
TranscriptContext new_context() { return TranscriptContext("sess-1", "/derived/project", "alice"); }

// The arguments are spliced in without escaping: input must be a complete JSON value, and the id
// and name must need no escapes. The fixed uuid a1 and model m-1 are what a finished tool call is
// later expected to carry.
std::string assistant_with_tool(const std::string& id, const std::string& name, const std::string& input,
                                const std::string& ts = "2024-05-01T10:00:00.000Z") {
  return R"({"type":"assistant","uuid":"a1","timestamp":")" + ts +
         R"(","message":{"role":"assistant","model":"m-1","content":[{"type":"tool_use","id":")" + id +
         R"(","name":")" + name + R"(","input":)" + input + "}]}}";
}

// The extra text lands right after the id inside the result block, so it must be empty or begin
// with a comma.
std::string tool_result(const std::string& id, const std::string& extra, const std::string& ts) {
  return R"({"type":"user","uuid":"u2","timestamp":")" + ts +
         R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id + "\"" + extra +
         "}]}}";
}

// The tool call produced once `input` (a JSON object) of tool `name` is answered.
Call answered_call(const std::string& name, const std::string& input) {
  auto ctx = new_context();
  // This line's own output is ignored; what matters is the pending call it leaves in the context
  // for the next line to answer.
  parse_session_line(assistant_with_tool("t1", name, input), ctx);
  auto out = parse_session_line(tool_result("t1", R"(,"content":"ok")", "2024-05-01T10:00:01Z"), ctx);
  // ASSERT_EQ returns void and would not compile in a function with a result. EXPECT_EQ notes the
  // failure, and the empty Call lets the caller go on without reading a missing element.
  EXPECT_EQ(out.size(), 1u);
  return out.empty() ? Call{} : *out[0].get_if<Call>();
}

TEST(TranscriptReader, UserTextLineBecomesOneConversation) {
  auto ctx = new_context();
  auto out = parse_session_line(
      R"({"type":"user","uuid":"u1","parentUuid":"p0","timestamp":"2024-05-01T12:00:00+02:00","isSidechain":false,)"
      R"("userType":"external","version":"1.2.3","gitBranch":"main","cwd":"/work/app",)"
      R"("message":{"role":"user","content":"hello"}})" "\r\n",
      ctx);
  ASSERT_EQ(out.size(), 1u);
  const auto& c = *out[0].get_if<Conv>();
  EXPECT_EQ(c.session_id, "sess-1");
  EXPECT_EQ(c.message_uuid, "u1");
  EXPECT_EQ(c.parent_uuid, "p0");
  // The offset is taken off: 12:00 at +02:00 is 10:00 UTC.
  EXPECT_EQ(plat::to_rfc3339(c.ts), "2024-05-01T10:00:00Z");
  EXPECT_EQ(c.msg_type, "user");
  EXPECT_EQ(c.role, "user");
  EXPECT_EQ(c.content_text, "hello");
  // Content given as a plain string counts as a single text block.
  EXPECT_EQ(c.content_types, R"(["text"])");
  EXPECT_EQ(c.is_sidechain, false);
  // Without an agent id the flag stays absent and is not set to false, unlike isSidechain, which
  // the line states itself.
  EXPECT_EQ(c.is_subagent, std::nullopt);
  EXPECT_EQ(c.user_type, "external");
  EXPECT_EQ(c.cc_version, "1.2.3");
  // The line's cwd already applies to its own record and replaces the path the context began with.
  EXPECT_EQ(c.project_path, "/work/app");
  EXPECT_EQ(c.git_branch, "main");
  EXPECT_EQ(c.user_id, "alice");
  EXPECT_EQ(c.agent_source, "claude_code");
  EXPECT_FALSE(c.model || c.request_id || c.input_tokens || c.reasoning_output_tokens);
}

TEST(TranscriptReader, AssistantLineCarriesUsageAndQueuesToolUses) {
  auto ctx = new_context();
  auto out = parse_session_line(
      R"({"type":"assistant","uuid":"a1","requestId":"req-9","timestamp":"2024-05-01T10:00:00Z",)"
      R"("message":{"role":"assistant","model":"m-1","stop_reason":"tool_use","usage":{"input_tokens":12,)"
      R"("output_tokens":-3,"cache_creation_input_tokens":12.0,"cache_read_input_tokens":99999999999999999999,)"
      R"("service_tier":"standard"},"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"a"},)"
      R"({"type":"text","text":"b"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}},)"
      R"({"text":"untyped"},{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/x"}}]}})",
      ctx);
  ASSERT_EQ(out.size(), 1u);
  const auto& c = *out[0].get_if<Conv>();
  EXPECT_EQ(c.request_id, "req-9");
  EXPECT_EQ(c.model, "m-1");
  EXPECT_EQ(c.stop_reason, "tool_use");
  EXPECT_EQ(c.input_tokens, 12);
  // A negative count is passed on as it stands; only the form and range of the number are checked.
  EXPECT_EQ(c.output_tokens, -3);
  EXPECT_EQ(c.cache_write_tokens, std::nullopt);  // 12.0 is not an integer
  EXPECT_EQ(c.cache_read_tokens, std::nullopt);   // beyond 64 bits
  EXPECT_EQ(c.service_tier, "standard");
  // Only blocks typed as text are gathered. The thinking and the untyped block add nothing here,
  // although both appear in the list of types.
  EXPECT_EQ(c.content_text, "a\nb");
  // Six blocks give four entries, because each type is listed once, at its first appearance. The
  // block without a type counts as the empty string.
  EXPECT_EQ(c.content_types, R"(["thinking","text","tool_use",""])");
  // Two tool uses with one id: the second replaces the first.
  ASSERT_EQ(ctx.pending_tool_calls.size(), 1u);
  EXPECT_EQ(ctx.pending_tool_calls.at("t1").tool_name, "Read");
}

TEST(TranscriptReader, ToolResultCompletesThePendingCall) {
  auto ctx = new_context();
  parse_session_line(assistant_with_tool("t1", "Bash", R"({"command":"ls -la","timeout":5})",
                                         "2024-05-01T10:00:00.000Z"),
                     ctx);
  auto out = parse_session_line(
      tool_result("t1", R"(,"is_error":true,"content":[{"type":"text","text":"x"},{"type":"image"},{"type":"text","text":"y"}])",
                  "2024-05-01T10:00:00.0019Z"),
      ctx);
  ASSERT_EQ(out.size(), 1u);  // only the tool call: no text was gathered
  const auto& t = *out[0].get_if<Call>();
  // The call keeps the uuid, time and model of the assistant line that asked for it, not the uuid
  // u2 and the time of the result line. The result supplies only the outcome and the end of the
  // duration.
  EXPECT_EQ(t.message_uuid, "a1");
  EXPECT_EQ(t.tool_use_id, "t1");
  EXPECT_EQ(plat::to_rfc3339(t.ts), "2024-05-01T10:00:00Z");
  EXPECT_EQ(t.tool_name, "Bash");
  EXPECT_EQ(t.tool_input_command, "ls -la");
  EXPECT_EQ(t.tool_input_json, R"({"command":"ls -la","timeout":5})");
  // The image block is skipped and leaves no empty line between the two texts.
  EXPECT_EQ(t.tool_result_content, "x\ny");
  EXPECT_EQ(t.tool_result_is_error, true);
  EXPECT_EQ(t.tool_result_status, "error");
  EXPECT_EQ(t.duration_ms, 1);  // 1.9 ms rounds toward zero
  EXPECT_EQ(t.model, "m-1");
  // Answering removes the entry, which is what keeps a repeated result from producing a second
  // record.
  EXPECT_TRUE(ctx.pending_tool_calls.empty());

  // The same result again has no pending call any more: nothing at all.
  EXPECT_TRUE(parse_session_line(tool_result("t1", "", "2024-05-01T10:00:02Z"), ctx).empty());
}

TEST(TranscriptReader, ResultInTheSameMillisecondHasNoDurationAndMissingErrorMeansSuccess) {
  auto ctx = new_context();
  parse_session_line(assistant_with_tool("t1", "Bash", "{}", "2024-05-01T10:00:00.000Z"), ctx);
  auto out = parse_session_line(tool_result("t1", "", "2024-05-01T10:00:00.0004Z"), ctx);
  ASSERT_EQ(out.size(), 1u);
  const auto& t = *out[0].get_if<Call>();
  // The gap of 0.4 ms comes to zero whole milliseconds, and a zero duration is stored as absent.
  EXPECT_EQ(t.duration_ms, std::nullopt);
  // The flag stays absent when the result does not give it, while the status is still filled in.
  // The two fields can therefore differ in what they say about a missing is_error.
  EXPECT_EQ(t.tool_result_is_error, std::nullopt);
  EXPECT_EQ(t.tool_result_status, "success");
  EXPECT_EQ(t.tool_result_content, std::nullopt);
}

TEST(TranscriptReader, ToolResultWithTextYieldsCallThenConversation) {
  auto ctx = new_context();
  parse_session_line(assistant_with_tool("t1", "Grep", R"({"pattern":"x"})"), ctx);
  auto out = parse_session_line(
      R"({"type":"user","timestamp":"2024-05-01T10:00:01Z","message":{"role":"user","content":[)"
      R"({"type":"tool_result","tool_use_id":"t1","content":"found"},{"type":"text","text":"thanks"}]}})",
      ctx);
  // The order is fixed: the finished call comes before the conversation record of the same line.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].is<Call>());
  const auto& c = *out[1].get_if<Conv>();
  // A line without a uuid gives an empty string here.
  EXPECT_EQ(c.message_uuid, "");
  EXPECT_EQ(c.content_types, R"(["tool_result","text"])");
  // The result's own text "found" belongs to the call alone and is not repeated in the
  // conversation.
  EXPECT_EQ(c.content_text, "thanks");
}

TEST(TranscriptReader, ToolInputSummaryFollowsTheNameTable) {
  // Each row names the one summary field its tool should fill. Names match as "bash" or "Bash" but
  // not "BASH". A preferred key wins by being present: file_path set to null still hides path, so
  // the field stays empty, while Edit with only path falls back to it.
  struct Case {
    const char* name;
    const char* input;
    OptText Call::*field;
    OptText expected;
  } cases[] = {
      {"bash", R"({"command":"make"})", &Call::tool_input_command, "make"},
      {"BASH", R"({"command":"make"})", &Call::tool_input_command, std::nullopt},
      {"Edit", R"({"path":"/p"})", &Call::tool_input_path, "/p"},
      {"Write", R"({"file_path":null,"path":"/p"})", &Call::tool_input_path, std::nullopt},
      {"NotebookEdit", R"({"file_path":"/n.ipynb"})", &Call::tool_input_path, "/n.ipynb"},
      {"ToolSearch", R"({"query":"q"})", &Call::tool_input_pattern, "q"},
      {"glob", R"({"pattern":"*.rs","query":"q"})", &Call::tool_input_pattern, "*.rs"},
      {"Skill", R"({"skill":"pdf"})", &Call::tool_input_description, "pdf"},
      {"Agent", R"({"description":"explore"})", &Call::tool_input_description, "explore"},
      // The last of repeated keys, escapes read, nested members and inputs that are not objects.
      {"Bash", R"({"command":"a","command":"b\"\u00e9\n"})", &Call::tool_input_command, "b\"\u00e9\n"},
      {"Bash", R"({"command":"a","command":1})", &Call::tool_input_command, std::nullopt},
      {"Read", R"({"file_path":[],"path":"/p","file_path":"/f"})", &Call::tool_input_path, "/f"},
      {"Read", R"({"x":{"file_path":"/nested"},"path":"/p"})", &Call::tool_input_path, "/p"},
      {"Bash", R"(["command","ls"])", &Call::tool_input_command, std::nullopt},
      {"Bash", R"("ls")", &Call::tool_input_command, std::nullopt},
  };
  for (const auto& c : cases) {
    // Every row gets its own context inside answered_call, so the shared id t1 cannot carry
    // anything from one row to the next.
    const Call t = answered_call(c.name, c.input);
    EXPECT_EQ(t.*(c.field), c.expected) << c.name << " " << c.input;
  }

  // A name in no row fills no summary field, only the JSON text (keys sorted, no spaces).
  const Call other = answered_call("WebFetch", R"({"url":"u","command":"c","a":{"z":1,"b":[true,null]}})");
  // The input has a command member on purpose: the tool's name decides whether it is used, not the
  // key.
  EXPECT_FALSE(other.tool_input_command || other.tool_input_path || other.tool_input_pattern ||
               other.tool_input_description);
  EXPECT_EQ(other.tool_input_json, R"({"a":{"b":[true,null],"z":1},"command":"c","url":"u"})");
}

TEST(TranscriptReader, ToolInputJsonIsCutAndMissingInputLeavesItAbsent) {
  const std::string big = R"({"command":")" + std::string(5000, 'x') + "\"}";
  // The input is 5,014 bytes once written back, 14 of them around the x's. The cut at 4096 removes
  // the closing quote and brace, so a stored input of full length need not parse as JSON.
  EXPECT_EQ(answered_call("Bash", big).tool_input_json->size(), 4096u);

  // A number no double can hold cannot be written back: no JSON text, the summary still stands.
  const Call huge = answered_call("Bash", R"({"command":"ls","n":1e400})");
  // The two fields fail separately: losing the JSON text must not lose the command.
  EXPECT_EQ(huge.tool_input_json, std::nullopt);
  EXPECT_EQ(huge.tool_input_command, "ls");
  // 12345678901234567890 is too large for a signed 64-bit integer but fits an unsigned one, so all
  // its digits come back. Going through a double would change the last ones.
  EXPECT_EQ(answered_call("Bash", R"({"n":12345678901234567890,"f":1.5})").tool_input_json,
            R"({"f":1.5,"n":12345678901234567890})");

  auto ctx = new_context();
  // A tool use with neither name nor input still waits for its result; dropping it would lose the
  // answer too.
  parse_session_line(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t9"}]}})", ctx);
  auto out = parse_session_line(tool_result("t9", "", "1970-01-01T00:00:00Z"), ctx);
  ASSERT_EQ(out.size(), 1u);
  const auto& t = *out[0].get_if<Call>();
  EXPECT_EQ(t.tool_name, "unknown");
  EXPECT_EQ(t.tool_input_json, std::nullopt);
}

TEST(TranscriptReader, ContextUpdatesComeFromEveryObjectLine) {
  auto ctx = new_context();
  // The summary line gives no record, yet its three values must reach the context for the lines
  // that follow.
  EXPECT_TRUE(parse_session_line(
                  R"({"type":"summary","version":"2.0","gitBranch":"dev","cwd":"/new","summary":"x"})", ctx)
                  .empty());
  EXPECT_EQ(ctx.version, "2.0");
  EXPECT_EQ(ctx.git_branch, "dev");
  EXPECT_EQ(ctx.project_path, "/new");

  // Non-string values leave the fields as they were; broken lines change nothing.
  parse_session_line(R"({"version":3,"gitBranch":null})", ctx);
  // The version is complete before the text breaks off, so this shows that updates wait until the
  // whole line has proved valid. Applying them while reading would leave 9.9 behind.
  parse_session_line(R"({"version":"9.9")", ctx);
  parse_session_line(R"(["version","9.9"])", ctx);
  parse_session_line(R"({"type":"user"} trailing)", ctx);
  EXPECT_EQ(ctx.version, "2.0");
  EXPECT_EQ(ctx.git_branch, "dev");

  // An agent id marks this and every later record as a subagent's.
  auto first = parse_session_line(
      R"({"type":"system","agentId":"ag-7","message":{"content":"compacted"}})", ctx);
  // This line has no agentId; its mark can only come from the context. A context reused for
  // another transcript would mark that one as well.
  auto later = parse_session_line(R"({"type":"user","message":{"content":"hi"}})", ctx);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(later.size(), 1u);
  for (const auto* c : {first[0].get_if<Conv>(), later[0].get_if<Conv>()}) {
    EXPECT_EQ(c->is_subagent, true);
    EXPECT_EQ(c->agent_id, "ag-7");
  }
  const auto& sys = *first[0].get_if<Conv>();
  // The message gives no role, so the line's type is used instead.
  EXPECT_EQ(sys.role, "system");
  EXPECT_EQ(sys.content_text, "compacted");
  EXPECT_EQ(sys.content_types, R"(["text"])");
}

TEST(TranscriptReader, OnlyHookProgressOfSessionStartYieldsASession) {
  auto ctx = new_context();
  auto out = parse_session_line(
      R"({"type":"progress","timestamp":"2024-05-01T10:00:00Z","version":"1.0","gitBranch":"main",)"
      R"("data":{"type":"hook_progress","hookEvent":"SessionStart"}})",
      ctx);
  ASSERT_EQ(out.size(), 1u);
  const auto& s = *out[0].get_if<SessionRecord::Session>();
  EXPECT_EQ(s.event_type, "start");
  // The line has no cwd, so the session falls back to the path the context was created with.
  EXPECT_EQ(s.project_path, "/derived/project");
  EXPECT_EQ(s.cc_version, "1.0");
  EXPECT_EQ(s.git_branch, "main");
  EXPECT_FALSE(s.pid || s.message_count || s.total_cost_usd);

  // Both conditions are needed: this line has the right event under another data type, and the
  // next has the right type with another event.
  EXPECT_TRUE(parse_session_line(R"({"type":"progress","data":{"type":"other","hookEvent":"SessionStart"}})", ctx)
                  .empty());
  EXPECT_TRUE(parse_session_line(R"({"type":"progress","data":{"type":"hook_progress","hookEvent":"Stop"}})", ctx)
                  .empty());
}

TEST(TranscriptReader, LongTextsAreCutAtCharacterBoundaries) {
  auto ctx = new_context();
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "\xC3\xA9";  // 40,000 bytes
  auto out = parse_session_line(R"({"type":"user","message":{"content":")" + text + "\"}}", ctx);
  ASSERT_EQ(out.size(), 1u);
  // The characters start at even offsets and 32768 is even, so the cut falls between two of them
  // and nothing more is lost.
  EXPECT_EQ(out[0].get_if<Conv>()->content_text->size(), 32768u);

  // The limit falls inside a character: that character is dropped.
  out = parse_session_line(R"({"type":"user","message":{"content":"a)" + text + "\"}}", ctx);
  // The leading a moves each é to an odd offset. The one starting at byte 32767 would cross the
  // limit, so the text ends just before it.
  EXPECT_EQ(out[0].get_if<Conv>()->content_text->size(), 32767u);
}

// A text without a zone, a number and a missing member all become the epoch and not an error. The
// number 1714557600 would be a plausible time in seconds, but only text is read.
TEST(TranscriptReader, TimestampRules) {
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {R"({"timestamp":"2024-05-01T12:00:00.250+02:00"})", "2024-05-01T10:00:00.250Z"},
      {R"({"timestamp":"2024-05-01T10:00:00Z"})", "2024-05-01T10:00:00Z"},
      {R"({"timestamp":"2024-05-01T10:00:00"})", "1970-01-01T00:00:00Z"},
      {R"({"timestamp":1714557600})", "1970-01-01T00:00:00Z"},
      {R"({})", "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto v = plat::json::parse(c.line);
    ASSERT_TRUE(v);
    const auto text = json_text_member(*v, "timestamp");
    // The view borrows its characters, so text has to stay in scope until the time has been
    // parsed.
    const auto view = text ? std::optional<std::string_view>(*text) : std::nullopt;
    EXPECT_EQ(plat::to_rfc3339(parse_timestamp(view)), c.expected) << c.line;
  }
}

// The two common shapes are read directly: the same times as the general readers give, and every
// text those shapes do not cover still left to them.
TEST(TranscriptReader, RecordTimesOfTheCommonShapesAreReadAsTheGeneralReadersReadThem) {
  // The texts sit close to the two common shapes: days that do not exist, such as 29 February
  // 2023, leap seconds, lower-case letters, wrong separators, and fractions of one digit too few
  // or too many. "+024" and "0a" catch digit reading that lets a sign or a letter through.
  const char* const texts[] = {
      "2024-05-01T10:05:00.000Z", "2024-05-01T10:05:00Z", "2024-12-31T23:59:59.999Z", "0000-01-01T00:00:00Z",
      "9999-12-31T23:59:59.123Z", "2024-02-29T12:00:00.500Z", "2023-02-29T12:00:00.500Z", "2024-13-01T00:00:00Z",
      "2024-00-10T00:00:00Z", "2024-04-31T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:60:00Z",
      "2016-12-31T23:59:60Z", "2016-12-31T23:59:60.500Z", "2024-05-01t10:05:00Z", "2024-05-01T10:05:00z",
      "2024-05-01 10:05:00.000Z", "2024-05-01T10:05:00,000Z", "2024-05-01T10:05:0a.000Z", "+024-05-01T10:05:00Z",
      "2024-05-01T10:05:00.0000", "2024-05-01T10:05:00.12Z", "2024-05-01T10:05:00.1234Z", "2024-5-01T10:05:00.000Z",
      "2024-05-01T10:05:00+00:00", "2024-05-01T10:05:00.000+01:00", "2024-05-01T10:05:00", "",
  };
  for (const char* text : texts) {
    auto general = plat::parse_rfc3339(text);
    // The order matters for the comparison: the second reader is asked only when the first refuses
    // the text.
    if (!general) general = plat::parse_utc_z_time(text);
    const auto got = parse_record_time(text);
    // No expected times are written down; the general readers are the measure, and a refusal has
    // to match as well as a value. Stopping here on a mismatch keeps the lines below from reading
    // an empty optional.
    ASSERT_EQ(got.has_value(), general.has_value()) << text;
    if (got) {
      EXPECT_EQ(got->seconds, general->seconds) << text;
      EXPECT_EQ(got->nanos, general->nanos) << text;
    }
  }
}

TEST(TranscriptReader, UnusableLinesYieldNothing) {
  auto ctx = new_context();
  // The last three are valid objects that still give no record: a type that produces none, a type
  // that is not text, and no type at all.
  for (const char* line : {"", "   \n", "not json", "[1,2]", R"({"type":"summary"})", R"({"type":7})", R"({"message":{}})"}) {
    EXPECT_TRUE(parse_session_line(line, ctx).empty()) << line;
  }
}

}  // namespace
}  // namespace tw
