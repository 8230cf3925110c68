// The streaming line reads: JSON written back byte for byte as the general writer writes it, keys in any
// order and repeated keys, broken lines, and the three text limits cut inside a multi-byte character.

#include <gtest/gtest.h>

#include <sstream>

#include "platform/json/json_writer.hpp"
#include "tidewright/src/parser/codex_session_parser.hpp"
#include "tidewright/src/parser/ondemand_json.hpp"
#include "tidewright/src/parser/transcript_reader.hpp"

namespace tw {
namespace {

using Conv = SessionRecord::Conversation;
using Call = SessionRecord::ToolCall;
namespace oj = ondemand_json;

std::optional<std::string> streamed_compact(const std::string& json) {
  std::string out;
  bool faithful = true;
  const bool ok = oj::walk_json_text(json, [&](simdjson::ondemand::value& v) {
    return oj::append_compact_sorted(v, out, faithful);
  });
  if (!ok || !faithful) return std::nullopt;
  return out;
}

TEST(OndemandJson, CompactSortedTextMatchesTheGeneralWriter) {
  const char* const inputs[] = {
      R"({"b":1,"a":[1,2,{"z":null,"y":true,"x":false}],"c":"q\"b\\s/\n\t\r\b\f\u0001\u001f\u007f é 😀"})",
      R"({"n":[0,-0,1.0,-0.0,1e3,1E+2,12.5e-7,0.1,3.141592653589793,5e-324,1.7976931348623157e308,1e-400]})",
      R"({"big":[9223372036854775807,-9223372036854775808,18446744073709551615,18446744073709551616,-9223372036854775809,123456789012345678901234]})",
      R"({"a":1,"a":2,"b":{"k":1,"k":[3],"j":{}},"":[],"\u0041":"upper","é":0,"e":0})",
      R"([{"z":1,"a":{"d":[],"c":[{}]}}, "text", 1, null])",
      R"({ "spaced" : [ 1 , 2 ] , "tabs"	:	"x" })",
  };
  // Many members in descending order with repeated keys, nested in an object whose members are few.
  std::string many = R"({"z":{"outer":1},"m":{)";
  for (int i = 80; i > 0; --i) many += "\"k" + std::to_string(i % 50) + "\":{\"v\":" + std::to_string(i) + ",\"a\":[]},";
  many += R"("":0},"a":{"b":2,"a":1}})";
  std::vector<std::string> all(std::begin(inputs), std::end(inputs));
  all.push_back(many);
  for (const auto& input : all) {
    const std::string expected = plat::json::to_compact_sorted(plat::json::SortedJson::parse(input));
    EXPECT_EQ(streamed_compact(input), expected) << input;
  }
  // A number beyond the range of a double cannot be written back.
  EXPECT_EQ(streamed_compact(R"({"x":1e400})"), std::nullopt);
}

TEST(OndemandJson, KeysInAnyOrderAndTheLastOfRepeatedKeysCount) {
  TranscriptContext ctx("s", "/p", "u");
  // The tool use's time comes after its message; the type comes last.
  auto out = parse_session_line(
      R"({"message":{"content":[{"input":{"command":"ls"},"name":"Bash","id":"t1","type":"tool_use"}],"model":"m"},)"
      R"("uuid":"a1","timestamp":"2024-05-01T10:00:00Z","type":"assistant"})",
      ctx);
  ASSERT_EQ(out.size(), 1u);
  out = parse_session_line(
      R"({"message":{"content":[{"content":"done","tool_use_id":"t1","type":"tool_result"}]},)"
      R"("timestamp":"2024-05-01T10:00:02Z","type":"user"})",
      ctx);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].get_if<Call>()->duration_ms, 2000);
  EXPECT_EQ(out[0].get_if<Call>()->tool_input_command, "ls");

  // Repeated keys at every level keep their last value; an escaped key name is matched by its text.
  out = parse_session_line(
      R"({"type":"system","typ\u0065":"user","uuid":"first","uuid":"second","message":{"content":"old"},)"
      R"("message":{"role":"user","content":[{"type":"text","text":"a","text":"b"}],"content":"new"}})",
      ctx);
  ASSERT_EQ(out.size(), 1u);
  const auto& c = *out[0].get_if<Conv>();
  EXPECT_EQ(c.msg_type, "user");
  EXPECT_EQ(c.message_uuid, "second");
  EXPECT_EQ(c.content_text, "new");
  EXPECT_EQ(c.role, "user");
}

TEST(OndemandJson, BrokenLinesYieldNothingAndLeaveTheContext) {
  const char* const lines[] = {
      R"({"type":"user","cwd":"/x","message":{"content":"hi"})",           // cut off
      R"({"type":"user","cwd":"/x","message":{"content":"hi"}} {"a":1})",  // text after the value
      R"({"type":"user","cwd":"/x","message":{"content":"hi"}}})",         // one brace too many
      "{\"type\":\"user\",\"cwd\":\"/x\",\"message\":{\"content\":\"h\xC3\"}}",  // ill-formed UTF-8
      R"({"type":"user","cwd":"/x","message":{"content":"bad \q escape"}})",
      R"({"type":"assistant","cwd":"/x","message":{"usage":{"input_tokens":012}}})",
      R"({"type":"user","cwd":"/x","isSidechain":tru,"message":{"content":"hi"}})",
      R"(["type","user"])",
      R"("just a string")",
  };
  for (const char* line : lines) {
    TranscriptContext ctx("s", "/p", "u");
    EXPECT_TRUE(parse_session_line(line, ctx).empty()) << line;
    EXPECT_EQ(ctx.project_path, "/p") << line;
  }
  // Unicode white space around a line is not part of it.
  TranscriptContext ctx("s", "/p", "u");
  EXPECT_EQ(parse_session_line("\xC2\xA0\t{\"type\":\"user\",\"message\":{\"content\":\"hi\"}}\xE3\x80\x80\r\n", ctx).size(),
            1u);
}

TEST(OndemandJson, AHugeLineIsReadAndItsBuffersAreGivenBackAfterwards) {
  TranscriptContext ctx("s", "/p", "u");
  const std::string huge = R"({"type":"user","message":{"content":")" + std::string(20u << 20, 'x') + "\"}}";
  auto out = parse_session_line(huge, ctx);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].get_if<Conv>()->content_text->size(), 32768u);
  out = parse_session_line(R"({"type":"user","message":{"content":"small"}})", ctx);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].get_if<Conv>()->content_text, "small");
}

// `prefix` followed by two-byte characters, `size` bytes in all.
std::string text_of(std::size_t size, const std::string& prefix) {
  std::string s = prefix;
  while (s.size() + 2 <= size) s += "\xC3\xA9";
  if (s.size() < size) s += 'x';
  return s;
}

TEST(OndemandJson, TextLimitsCutInsideAMultiByteCharacterDropIt) {
  struct Case {
    const char* what;
    std::size_t limit;
  } cases[] = {{"message", 32768}, {"tool input", 4096}, {"tool result", 2048}};
  for (const auto& c : cases) {
    // One byte of ASCII first puts the limit in the middle of a character; without it the limit falls
    // on a boundary.
    for (const std::string prefix : {"", "a"}) {
      const std::string text = text_of(c.limit + 100, prefix);
      const std::size_t want = prefix.empty() ? c.limit : c.limit - 1;
      const std::string what = std::string(c.what) + (prefix.empty() ? " on a boundary" : " inside a character");

      TranscriptContext ctx("s", "/p", "u");
      std::size_t claude = 0, codex = 0;
      CodexSessionParser parser("s", "u");
      auto codex_line = [&](const std::string& type, const std::string& payload) {
        return R"({"timestamp":"2024-05-01T10:00:00Z","type":")" + type + R"(","payload":)" + payload + "}\n";
      };
      std::string rollout = codex_line("turn_context", R"({"turn_id":"t"})");
      if (c.limit == 32768) {
        claude = parse_session_line(R"({"type":"user","message":{"content":")" + text + "\"}}", ctx)[0]
                     .get_if<Conv>()->content_text->size();
        rollout += codex_line("response_item", R"({"type":"message","role":"user","content":[{"type":"input_text","text":")" +
                                                   text + "\"}]}");
      } else {
        parse_session_line(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"x",)"
                           R"("input":{"k":")" + text + "\"}}]}}",
                           ctx);
        const auto done = parse_session_line(
            R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":")" + text +
                "\"}]}}",
            ctx);
        const auto& call = *done[0].get_if<Call>();
        // The input is written back as {"k":"..."}: six ASCII bytes before the text keep its parity.
        claude = c.limit == 4096 ? call.tool_input_json->size() : call.tool_result_content->size();
        rollout += codex_line("response_item", R"({"type":"function_call","name":"x","call_id":"c","arguments":")" +
                                                   text + "\"}");
        rollout += codex_line("response_item",
                              R"({"type":"function_call_output","call_id":"c","output":")" + text + "\"}");
      }
      rollout += codex_line("event_msg", R"({"type":"task_complete"})");
      std::istringstream in(rollout);
      auto read = read_codex_lines(in, 0, parser);
      ASSERT_TRUE(read);
      ASSERT_EQ(read->records.size(), 1u) << what;
      if (const auto* m = read->records[0].get_if<Conv>()) {
        codex = m->content_text->size();
      } else {
        const auto& call = *read->records[0].get_if<Call>();
        codex = c.limit == 4096 ? call.tool_input_json->size() : call.tool_result_content->size();
      }

      EXPECT_EQ(claude, want) << what;
      EXPECT_EQ(codex, want) << what;
    }
  }
}

}  // namespace
}  // namespace tw
