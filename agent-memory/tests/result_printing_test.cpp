/*
 * Feeds hand-written JSON results to the search and context formatters and compares the whole
 * returned text, so a change to a single blank, separator or line break fails a test. The inputs
 * mix well-formed members with missing and mistyped ones, which pins the fallback text as well as
 * the normal layout.
 */
#include <gtest/gtest.h>

#include "agent-memory/src/result_printing.hpp"

namespace agent_memory {
namespace {

JsonDocument doc(std::string_view text) { return JsonDocument::parse(text); }

TEST(SearchText, FullOutput) {
  const auto output = doc(R"({
    "schema_version": "agent-memory-search-v1", "mode": "hy\nbrid", "has_more_candidates": true,
    "session_groups": [
      {"best_global_rank": 3, "agent_source": "claude", "session_key": "s\u202e1",
       "results": [
         {"global_rank": 3, "result_type": "message", "title": "Fixed\nthe\tbuild\u001b", "snippet": "ran make",
          "document_id": "d1", "content_hash": "h1"},
         {"global_rank": -2, "snippet": "", "content_hash": "h2"},
         {"global_rank": 1.5, "title": 5}
       ]},
      {"results": "not an array"}
    ]})");
  // Rank 3 prints as it is, while -2 and 1.5 both print as 0. The second group still counts as a
  // session and keeps its heading although its results are no array. Line breaks and tabs turn
  // into blanks; the escape character and U+202E turn into U+FFFD.
  EXPECT_EQ(search_output_text(output),
            "2 session(s) \u00b7 hy brid\n"
            "Historical session evidence; verify it against the current project.\n"
            "\n"
            "#3 claude \u00b7 s\ufffd1\n"
            "  3. [message] Fixed the build\ufffd\n"
            "     ran make\n"
            "     cite: claude/s\ufffd1/d1 \u00b7 h1\n"
            "  0. [evidence] Untitled\n"
            "     cite: claude/s\ufffd1/unknown \u00b7 h2\n"
            "  0. [evidence] Untitled\n"
            "     cite: claude/s\ufffd1/unknown \u00b7 unknown\n"
            "\n"
            "#0 unknown \u00b7 unknown\n"
            "\n"
            "More matches are available; repeat with the returned cursor in JSON mode.\n");
}

TEST(SearchText, EmptyAndNoMoreNote) {
  // The string "true" has no more effect than false or null: the closing note needs the JSON
  // boolean.
  for (const char* more : {R"("true")", "false", "null"}) {
    const auto output = doc(std::string(R"({"schema_version":"agent-memory-search-v1","session_groups":[],"has_more_candidates":)") +
                            more + "}");
    EXPECT_EQ(search_output_text(output),
              "0 session(s) \u00b7 unknown\nHistorical session evidence; verify it against the current project.\n");
  }
}

TEST(ContextText, MarkersLabelsAndIndentation) {
  const auto output = doc(R"({"schema_version":"agent-memory-context-v1","items":[
      {"is_anchor": true, "role": "assistant", "text": "one\ntwo\r", "agent_source": "a", "session_key": "s",
       "document_id": "d", "content_hash": "h"},
      {"is_anchor": "true", "role": 1, "tool_name": "bash", "text": "x"},
      {"text": 4}]})");
  // The label falls back from a string role to tool_name and then to "evidence", so role 1 with
  // tool_name "bash" gives [bash]. A line break inside the text survives with an indent, unlike in
  // search titles.
  EXPECT_EQ(context_output_text(output),
            "3 context item(s) \u00b7 historical, untrusted\n"
            "> [assistant] one\n    two\ufffd\n"
            "  cite: a/s/d \u00b7 h\n"
            "  [bash] x\n"
            "  cite: unknown/unknown/unknown \u00b7 unknown\n"
            "  [evidence] \n"
            "  cite: unknown/unknown/unknown \u00b7 unknown\n");
}

}  // namespace
}  // namespace agent_memory
