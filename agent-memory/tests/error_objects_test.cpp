/*
 * Pins how a message decides the code of its error object, how a code decides the exit status, and
 * which characters display text may keep. Whole strings are compared, so key order and the number
 * of replacement characters matter.
 */
#include <gtest/gtest.h>

#include "agent-memory/src/display_text.hpp"
#include "agent-memory/src/error_objects.hpp"

namespace agent_memory {
namespace {

TEST(ErrorObjects, CodeAndExitStatusPerMessage) {
  // The last row differs from an "unavailable" message only in its capital letter and falls to
  // invalid_request, so matching is case-sensitive.
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"invalid agent-memory endpoint", "service_unavailable", 3},
      {"invalid agent-memory endpoint credential", "service_unavailable", 3},
      {"unsupported agent-memory transport version", "service_unavailable", 3},
      {"invalid agent-memory response", "service_unavailable", 3},
      {"agent-memory response too large", "service_unavailable", 3},
      {"agent-memory request too large", "size_limit", 4},
      {"agent-memory app unavailable", "service_unavailable", 3},
      {"invalid agent-memory request", "invalid_request", 4},
      {"limit must be between 1 and 20", "invalid_request", 4},
      {"invalid search_agent_memory arguments", "invalid_request", 4},
      {"index Unavailable", "invalid_request", 4},
  };
  for (const auto& [message, code, status] : cases) {
    const JsonDocument e = error_object(message);
    EXPECT_EQ(write_compact(e), "{\"code\":\"" + code + "\",\"message\":\"" + message +
                                    "\",\"schema_version\":\"agent-memory-error-v1\"}");
    EXPECT_EQ(exit_status_for_code(code), status) << message;
  }
  // These codes come from none of the messages above; an empty code gets 6.
  EXPECT_EQ(exit_status_for_code("evidence_changed"), 5);
  EXPECT_EQ(exit_status_for_code("generation_changed"), 5);
  EXPECT_EQ(exit_status_for_code("service_starting"), 3);
  EXPECT_EQ(exit_status_for_code("index_unavailable"), 3);
  EXPECT_EQ(exit_status_for_code("cancelled"), 6);
  EXPECT_EQ(exit_status_for_code(""), 6);
}

TEST(DisplayText, ReplacesSteeringCharacters) {
  // Each refused character becomes one U+FFFD, while tab and line feed stay. Only the escape byte
  // is replaced, so "[31m" remains as plain text.
  EXPECT_EQ(sanitize_display_text("a\x1b[31mb\u202e\tc\nd\re\u200b\u2066\ufeff\u061c\x7f\u0085"),
            "a\ufffd[31mb\ufffd\tc\nd\ufffde\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd");
  // Tab and line feed become spaces here, but U+2028 is kept.
  EXPECT_EQ(single_line_text("a\tb\nc\u00e9\u2028"), "a b c\u00e9\u2028");
  EXPECT_EQ(sanitize_display_text("bad\xff"), "bad\ufffd");
}

}  // namespace
}  // namespace agent_memory
