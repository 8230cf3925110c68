#include <gtest/gtest.h>

#include "tidewright/src/parser/file_inputs.hpp"
#include "tidewright/src/parser/history_reader.hpp"
#include "tidewright/src/parser/plan_reader.hpp"
#include "tidewright/src/parser/task_reader.hpp"
#include "tidewright/src/parser/tests/temp_dir.hpp"
#include "tidewright/src/parser/todo_reader.hpp"

namespace tw {
namespace {

using testing::TempDir;

// The blanks before the object and the CRLF after it must not stop the line from being read. The
// timestamp counts milliseconds: 1714557600123 splits into 1714557600 seconds and 123 ms.
TEST(HistoryReader, BuildsPromptFromDisplayAndMilliseconds) {
  auto p = parse_history_line(
      "  {\"display\":\"h\xC3\xA9llo\",\"timestamp\":1714557600123,\"project\":\"/work/app\","
      "\"pastedContents\":{\"1\":{\"content\":\"x\"}}}\r\n",
      "alice");
  ASSERT_TRUE(p);
  EXPECT_EQ(plat::to_rfc3339(p->ts), "2024-05-01T10:00:00.123Z");
  EXPECT_EQ(p->prompt_text, "h\xC3\xA9llo");
  // Five characters, of which é takes two bytes: 1 + 2 + 3 = 6.
  EXPECT_EQ(p->prompt_length, 6);  // bytes, not characters
  EXPECT_EQ(p->project_path, "/work/app");
  EXPECT_EQ(p->has_pasted_content, true);
  EXPECT_EQ(p->user_id, "alice");
  EXPECT_EQ(p->agent_source, "claude_code");
}

// An empty display is still a prompt; a missing one is not. The pasted flag has three states:
// absent when the key is missing, true for an object with members, and false for an empty object
// or a value of another type.
TEST(HistoryReader, EmptyDisplayAndPastedContentForms) {
  auto p = parse_history_line(R"({"display":"","timestamp":999})", "u");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->prompt_text, "");
  EXPECT_EQ(p->prompt_length, 0);
  EXPECT_EQ(p->project_path, std::nullopt);
  EXPECT_EQ(p->has_pasted_content, std::nullopt);
  EXPECT_EQ(plat::to_rfc3339(p->ts), "1970-01-01T00:00:00.999Z");

  // One millisecond before the epoch is second -1 plus 999 ms, so the nanosecond part stays
  // positive. Dividing toward zero would give second 0 with a negative remainder.
  EXPECT_EQ(parse_history_line(R"({"display":"x","timestamp":-1})", "u")->ts, (Timestamp{-1, 999'000'000}));
  for (const char* pasted : {"{}", "null", "[1]", "\"x\""}) {
    auto r = parse_history_line(std::string(R"({"display":"x","timestamp":1,"pastedContents":)") + pasted + "}", "u");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_pasted_content, false) << pasted;
  }
}

// The timestamp must be written as a JSON integer, so 1.0 and 1e3 are refused although their
// values are whole. 9223372036854775808 is one more than a signed 64-bit integer holds; the value
// below it fits the type and is dropped all the same.
TEST(HistoryReader, DropsLinesWithoutUsableDisplayOrTimestamp) {
  for (const char* line : {"", "  ", "{", R"({"timestamp":1})", R"({"display":5,"timestamp":1})",
                           R"({"display":"x","timestamp":1.0})", R"({"display":"x","timestamp":"1"})",
                           R"({"display":"x","timestamp":1e3})", R"({"display":"x"})",
                           R"({"display":"x","timestamp":9223372036854775808})",
                           R"({"display":"x","timestamp":9223372036854775807})"}) {
    EXPECT_FALSE(parse_history_line(line, "u")) << line;
  }
}

// A title line is one hash and one space, and the rest is taken untrimmed: "#  Spaced" keeps its
// second space, and "# " gives an empty title instead of the fallback. With no such line the title
// is the file stem with hyphens turned into spaces.
TEST(PlanReader, TitleFromFirstSingleHashHeading) {
  TempDir dir;
  struct Case {
    const char* content;
    const char* title;
  } cases[] = {
      {"## Sub\nintro\n# Real Title\n# Second\n", "Real Title"},
      {"# # Nested\n", "Nested"},
      {"#  Spaced\n", " Spaced"},
      {"# \n", ""},
      {"#NoSpace\n## Two\n", "fix login bug"},
      {"", "fix login bug"},
      {"text\r\n# Windows\r\n", "Windows"},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("plans/fix-login-bug.md", c.content);
    // Each round rewrites the same file, which moves its modification time to now, so the time has
    // to be set again after the write.
    TempDir::set_mtime(path, 1714557600, 750'000'000);
    const auto out = parse_plan_file(path, "alice");
    ASSERT_EQ(out.size(), 1u) << c.content;
    EXPECT_EQ(out[0].title, c.title) << c.content;
    EXPECT_EQ(out[0].description, c.content);
    // The folder supplies the session id and the file stem the task id, hyphens kept.
    EXPECT_EQ(out[0].session_id, "plans");
    EXPECT_EQ(out[0].task_id, "fix-login-bug");
    EXPECT_EQ(out[0].source_type, "plan");
    EXPECT_EQ(out[0].ts, (Timestamp{1714557600, 0}));  // fraction of the second dropped
    EXPECT_FALSE(out[0].status || out[0].priority || out[0].project_path);
  }
}

TEST(PlanReader, UnreadableOrNonUtf8FilesYieldNothing) {
  TempDir dir;
  EXPECT_TRUE(parse_plan_file(dir.path() / "missing.md", "u").empty());
  // The byte FF cannot occur in UTF-8, so the whole file is refused even though its heading is
  // well formed.
  EXPECT_TRUE(parse_plan_file(dir.write("bad.md", "# T\n\xFF\n"), "u").empty());
  EXPECT_TRUE(parse_plan_file(dir.path(), "u").empty());  // a directory
}

TEST(TaskReader, ReadsEveryElementOfAnArray) {
  TempDir dir;
  const auto path = dir.write("tasks/sess-42/list.json",
                              R"([{"task_id":"t-1","title":"Write tests","description":"all of them","status":"open",)"
                              R"("blocks":[ "t-2", {"b":1, "a":2} ],"blocked_by":["t-0"]}, 7])");
  TempDir::set_mtime(path, 1700000000);
  const auto out = parse_task_file(path, "alice");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].session_id, "sess-42");
  EXPECT_EQ(out[0].task_id, "t-1");
  EXPECT_EQ(out[0].title, "Write tests");
  EXPECT_EQ(out[0].description, "all of them");
  EXPECT_EQ(out[0].status, "open");
  // The list is written out again from the parsed value: spaces go and the keys of the inner
  // object are sorted.
  EXPECT_EQ(out[0].blocks, R"(["t-2",{"a":2,"b":1}])");
  EXPECT_EQ(out[0].blocked_by, R"(["t-0"])");
  EXPECT_EQ(out[0].source_type, "task");
  EXPECT_EQ(out[0].ts, (Timestamp{1700000000, 0}));
  // The bare 7 is no object, yet it keeps its place in the output as a record of default values.
  EXPECT_EQ(out[1].task_id, "unknown");
  EXPECT_EQ(out[1].title, "untitled");
  EXPECT_FALSE(out[1].description || out[1].status || out[1].blocks || out[1].blocked_by);
}

// Fallback differs by key. An id that is not a string gives way to task_id, but a subject or
// blockedBy of the wrong type still hides title or blocked_by, leaving the default or nothing.
TEST(TaskReader, KeyPrecedenceRules) {
  // The parse result is dereferenced unchecked, so each text passed in must be valid JSON.
  auto record = [](const char* json) {
    auto v = plat::json::parse(json);
    return parse_task_record(*v, "folder", plat::kUnixEpoch, "u");
  };
  EXPECT_EQ(record(R"({"id":5,"task_id":"t"})").task_id, "t");
  EXPECT_EQ(record(R"({"id":"i","task_id":"t"})").task_id, "i");
  EXPECT_EQ(record(R"({"subject":3,"title":"T"})").title, "untitled");
  EXPECT_EQ(record(R"({"subject":"S","title":"T"})").title, "S");
  EXPECT_EQ(record(R"({"title":""})").title, "");
  EXPECT_EQ(record(R"({"blockedBy":"x","blocked_by":["y"]})").blocked_by, std::nullopt);
  EXPECT_EQ(record(R"({"blockedBy":["x"],"blocked_by":["y"]})").blocked_by, R"(["x"])");
  EXPECT_EQ(record(R"({"blocks":"x"})").blocks, std::nullopt);
  EXPECT_EQ(record(R"({})").priority, std::nullopt);
}

TEST(TaskReader, BadFilesYieldNothing) {
  TempDir dir;
  EXPECT_TRUE(parse_task_file(dir.write("t/a.json", "{not json"), "u").empty());
  EXPECT_TRUE(parse_task_file(dir.path() / "t/none.json", "u").empty());
  // A single object is one task.
  EXPECT_EQ(parse_task_file(dir.write("t/one.json", R"({"id":"x"})"), "u").size(), 1u);
}

TEST(TodoReader, SessionFromStemAndItemsWithText) {
  TempDir dir;
  const auto path = dir.write("todos/abc-agent-abc.json",
                              R"([{"content":"first","status":"pending","priority":"high"},)"
                              R"({"content":""},{"title":"second","id":"todo-2"},{"content":5,"title":"no"}])");
  const auto out = parse_todo_file(path, "alice");
  // Two of the four items survive. The empty content has no text to show, and the numeric content
  // hides the usable title beside it.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].session_id, "abc");
  // An item without an id takes the whole file stem, while the session id is only its leading
  // part.
  EXPECT_EQ(out[0].task_id, "abc-agent-abc");
  EXPECT_EQ(out[0].title, "first");
  EXPECT_EQ(out[0].status, "pending");
  EXPECT_EQ(out[0].priority, "high");
  EXPECT_EQ(out[0].source_type, "todo");
  EXPECT_EQ(out[0].description, std::nullopt);
  EXPECT_EQ(out[1].session_id, "abc");
  EXPECT_EQ(out[1].task_id, "todo-2");
  EXPECT_EQ(out[1].title, "second");

  const auto single = parse_todo_file(dir.write("todos/plain.json", R"({"content":"only"})"), "u");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].session_id, "plain");
}

TEST(FileInputs, NamesAndTimes) {
  // Only the last dot starts an extension, and a leading dot starts none. A name that is not UTF-8
  // has no stem text.
  EXPECT_EQ(file_stem_text("/a/b/.hidden"), ".hidden");
  EXPECT_EQ(file_stem_text("/a/b/x.tar.gz"), "x.tar");
  EXPECT_EQ(file_stem_text("/a/b/name."), "name");
  EXPECT_EQ(file_stem_text("/a/b/\xFF.json"), std::nullopt);
  EXPECT_EQ(file_stem_or_unknown("/"), "unknown");
  EXPECT_EQ(folder_name_or_unknown("/x/sess/tasks.json"), "sess");
  EXPECT_EQ(folder_name_or_unknown("tasks.json"), "unknown");
  EXPECT_EQ(file_modified_time("/definitely/not/here"), plat::kUnixEpoch);

  TempDir dir;
  const auto old = dir.write("old.txt", "x");
  TempDir::set_mtime(old, -100);
  // A time before 1970 is raised to the epoch, the same value a missing file gives.
  EXPECT_EQ(file_modified_time(old), plat::kUnixEpoch);

  // A carriage return is removed only together with the newline after it, so the last line keeps
  // its own. Empty lines in the middle count, but a final newline opens no further line.
  const auto lines = split_lines("a\r\nb\n\nc\r");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "c\r");
  EXPECT_TRUE(split_lines("").empty());
  EXPECT_EQ(split_lines("x\n").size(), 1u);
}

}  // namespace
}  // namespace tw
