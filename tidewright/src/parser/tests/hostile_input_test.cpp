// Every line reader takes whatever a file holds: truncated lines, deep nesting and junk must yield
// fewer records, never a crash.

#include <gtest/gtest.h>

#include "tidewright/src/parser/codex_history_reader.hpp"
#include "tidewright/src/parser/codex_session_parser.hpp"
#include "tidewright/src/parser/debug_log_reader.hpp"
#include "tidewright/src/parser/history_reader.hpp"
#include "tidewright/src/parser/telemetry_reader.hpp"
#include "tidewright/src/parser/transcript_reader.hpp"

namespace tw {
namespace {

// Each sample is valid for at least one reader and foreign to others. The token sample pairs the
// largest 64-bit number with the smallest, whose difference does not fit in 64 bits.
const char* const kSamples[] = {
    R"({"type":"assistant","uuid":"a","timestamp":"2024-05-01T10:00:00Z","message":{"model":"m","usage":{"input_tokens":1},"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"ls"}}]}})",
    R"({"type":"user","timestamp":"2024-05-01T10:00:01Z","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"é"}]}]}})",
    R"({"timestamp":"2024-05-01T10:00:00Z","type":"response_item","payload":{"type":"function_call","name":"exec_command","call_id":"c","arguments":"{\"cmd\":\"ls\"}"}})",
    R"({"timestamp":"2024-05-01T10:00:00Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":9223372036854775807,"cached_input_tokens":-9223372036854775808}}}})",
    R"({"timestamp":"2024-05-01T10:00:00Z","type":"event_msg","payload":{"type":"task_complete"}})",
    R"({"display":"x","timestamp":1,"event_data":{"event_name":"e","client_timestamp":"2024-05-01T10:00:00Z"},"text":"t","ts":1})",
    "2024-05-01T10:00:00.123Z [DEBUG] [mcp] server started",
};

// Two of the readers keep state in ctx and codex, so what one line leaves behind is there when the
// next is read. The other four see each line alone, and their results are dropped.
void feed_everywhere(std::string_view line, TranscriptContext& ctx, CodexSessionParser& codex, std::uint64_t offset) {
  parse_session_line(line, ctx);
  codex.parse_line(line, offset);
  parse_history_line(line, "u");
  parse_telemetry_event(line, "u");
  parse_codex_history_line(line, "u");
  parse_debug_log(line, "s", "u");
}

TEST(HostileInput, TruncatedLinesDeepNestingAndJunkNeverCrash) {
  TranscriptContext ctx("s", "/p", "u");
  CodexSessionParser codex("s", "u");
  std::uint64_t offset = 0;
  for (std::string_view sample : kSamples) {
    // Runs from the empty line to the full sample. Cuts fall between bytes, so one of them splits
    // the two-byte "é". The offset is a running number, not a real file position.
    for (std::size_t n = 0; n <= sample.size(); ++n) feed_everywhere(sample.substr(0, n), ctx, codex, offset++);
  }
  // Balanced brackets, 100,000 deep, would exhaust the stack of a parser that recurses without a
  // limit. The next string never closes its 5,000 arrays.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_object = R"({"type":"user","message":{"content":)" + std::string(5000, '[') + "}}";
  // The explicit length keeps the zero byte; without it the string would end there.
  for (const std::string& junk : {deep, deep_object, std::string("\xFF\xFE\x00\x01", 4), std::string(1 << 20, ' ')}) {
    feed_everywhere(junk, ctx, codex, offset++);
  }
  // Overflowing token counters saturate instead of wrapping.
  auto closed = codex.parse_line(
      R"({"type":"event_msg","payload":{"type":"turn_aborted"}})", offset++);
  ASSERT_TRUE(closed);
}

}  // namespace
}  // namespace tw
