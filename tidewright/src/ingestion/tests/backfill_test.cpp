/*
 * Runs whole backfills over a fixture home and checks which rows reach a recording sender and what
 * state is left for the next run. The backfill helper does one run and returns its result with the
 * rows counted per table topic; repeated calls within a test show how reading resumes after files
 * grow, are replaced or fail to send. Tests that continue from stored offsets depend on the order
 * of their calls. One test instead checks the path, topic and pattern helpers on plain values.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <map>

#include "platform/fs/files.hpp"
#include "tidewright/src/config/paths.hpp"
#include "tidewright/src/hooks/tests/log_capture.hpp"
#include "tidewright/src/ingestion/backfill.hpp"
#include "tidewright/src/ingestion/sources.hpp"
#include "tidewright/src/ingestion/tests/fixture_home.hpp"
#include "tidewright/src/ingestion/tests/recording_sender.hpp"

using namespace tw;
using tw::testing::FixtureHome;
using tw::testing::RecordingSender;

namespace {

// What one run returned and what it sent. The result starts as a failure, so a coroutine that
// never assigns it cannot pass for a successful run.
struct Outcome {
  plat::Result<BackfillStats> stats = plat::fail("not run");
  std::map<std::string, std::int64_t> rows;  // per table topic
  std::int64_t total = 0;
};

Outcome backfill(const std::shared_ptr<RecordingSender>& sender, bool force = false, bool persist = true,
                 std::optional<std::string> topic = std::nullopt) {
  Config config = Config::defaults();
  config.collector.batch_size = 1000;
  Outcome out;
  asio::io_context io;
  // The lambda captures locals by reference; that holds because io.run() drives the coroutine to
  // its end before this function returns.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Backfiller b(config, sender, persist);
    out.stats = co_await run_backfill(b, topic, force);
  }, asio::detached);
  io.run();
  for (const auto& s : sender->sent) {
    out.rows[s.topic] += s.rows;
    out.total += s.rows;
  }
  // Emptied so that the next call with the same sender counts its own rows alone. The sender's
  // closed count is not reset and adds up over calls.
  sender->sent.clear();
  return out;
}

}  // namespace

TEST(Backfill, ReadsEverySourceOnceAndResumesFromStoredOffsets) {
  FixtureHome home;
  auto sender = std::make_shared<RecordingSender>();
  auto first = backfill(sender);
  ASSERT_TRUE(first.stats) << first.stats.error().message();
  // Without a topic filter, each source topic is reported in the statistics.
  EXPECT_EQ(first.stats->topics.size(), BACKFILL_TOPICS.size());
  EXPECT_TRUE(first.stats->errors.empty());
  // These are table topics, not source topics. claude.tool_calls and claude.subagents have no
  // source topic of their own, so their rows come from files read under another one; the two Codex
  // topics are absent because their rows are sent under claude names.
  for (const char* table : {"claude.conversations", "claude.tool_calls", "claude.debug_logs", "claude.telemetry",
                            "claude.file_edits", "claude.tasks", "claude.costs", "claude.activity", "claude.prompts",
                            "claude.subagents"}) {
    EXPECT_GT(first.rows[table], 0) << table;
  }
  EXPECT_EQ(first.stats->records, static_cast<std::uint64_t>(first.total));
  // Each topic's batches are confirmed (the sink closed) before its offsets are stored, and once more
  // at the end.
  EXPECT_EQ(sender->closed, static_cast<int>(BACKFILL_TOPICS.size()) + 1);

  auto state = BackfillState::load(state_file_path());
  ASSERT_TRUE(state);
  const std::string transcript = home.transcript().string();
  // The offset equals the file size because the fixture transcript ends with a complete line; an
  // unfinished tail would leave it lower.
  EXPECT_EQ(state->file_offset("claude.conversations", transcript), std::filesystem::file_size(home.transcript()));
  EXPECT_EQ(state->codex_files.size(), 1u);

  // Nothing changed on disk, so a run that starts from the stored offsets has nothing to send.
  auto second = backfill(sender);
  ASSERT_TRUE(second.stats);
  EXPECT_EQ(second.total, 0);

  FixtureHome::append(home.transcript(),
                      R"({"type":"user","uuid":"u3","sessionId":"s1","timestamp":"2024-05-01T10:05:00.000Z","message":{"role":"user","content":"more"}})"
                      "\n");
  auto third = backfill(sender);
  EXPECT_EQ(third.rows["claude.conversations"], 1);
  // The total is checked as well as the topic, so that a row sent again from any other source
  // would show.
  EXPECT_EQ(third.total, 1);

  // A subagent transcript that grew: its new line, and the run's summary again.
  FixtureHome::append(home.claude() / "projects/-work-app/s1/subagents/agent-a1.jsonl",
                      R"({"type":"user","uuid":"sa9","sessionId":"s1","timestamp":"2024-05-01T10:06:00.000Z","message":{"role":"user","content":"go on"}})"
                      "\n");
  auto fourth = backfill(sender);
  EXPECT_EQ(fourth.rows["claude.conversations"], 1);
  EXPECT_EQ(fourth.rows["claude.subagents"], 1);
  EXPECT_EQ(fourth.total, 2);

  // Force ignores the stored offsets and reads from the start, so the run repeats the first one's
  // rows and adds the lines appended since.
  auto forced = backfill(sender, true);
  EXPECT_GE(forced.total, first.total + 1);
}

TEST(Backfill, DryRunLeavesTheStateAlone) {
  FixtureHome home;
  auto sender = std::make_shared<RecordingSender>();
  // With persist off the rows still go to the sender, but no state file appears, so a later run
  // would start from the beginning.
  auto run = backfill(sender, false, false);
  ASSERT_TRUE(run.stats);
  EXPECT_GT(run.total, 0);
  EXPECT_FALSE(std::filesystem::exists(state_file_path()));
}

TEST(Backfill, OnlyCompleteValidLinesAreConsumed) {
  FixtureHome home;
  const auto history = home.claude() / "history.jsonl";
  const std::string good = R"({"display":"third","timestamp":1714557700000})";
  // Three cases in one append: a complete line that is not UTF-8, a complete good line, and the
  // first 10 bytes of another line with no newline.
  FixtureHome::append(history, "\xff\xfe not text\n" + good + "\n" + good.substr(0, 10));
  auto sender = std::make_shared<RecordingSender>();
  auto run = backfill(sender, false, true, "claude.prompts");
  ASSERT_TRUE(run.stats);
  EXPECT_EQ(run.rows["claude.prompts"], 3);  // two fixture prompts and the third; the bad line is skipped
  const auto size = std::filesystem::file_size(history);
  auto state = BackfillState::load(state_file_path());
  // The offset passes the bad line, which would otherwise be met again on each run, and stops
  // after the last newline, 10 bytes before the end.
  EXPECT_EQ(state->file_offset("claude.prompts", history.string()), size - 10);  // the unfinished line waits

  FixtureHome::append(history, good.substr(10) + "\n");
  auto next = backfill(sender, false, true, "claude.prompts");
  // Had the offset gone past the first 10 bytes, the run would see only the tail of this line and
  // could not parse it.
  EXPECT_EQ(next.rows["claude.prompts"], 1);  // the finished line, whole

  // A file cut below its stored offset was replaced: it is read again from its start.
  ASSERT_TRUE(plat::write_file(history, good + "\n"));
  auto replaced = backfill(sender, false, true, "claude.prompts");
  EXPECT_EQ(replaced.rows["claude.prompts"], 1);
}

// Files are read and handed on a slice of lines at a time: every line of a file many slices long
// comes through once, and its offset ends at the end of the file.
TEST(Backfill, FilesLongerThanASliceComeThroughWhole) {
  FixtureHome home;
  const auto history = home.claude() / "history.jsonl";
  const std::string filler(200, 'x');
  // With 200 characters of filler in each, 2,500 lines add more than 500,000 bytes to a file.
  constexpr int kLines = 2'500;
  std::string prompts, turns;
  for (int i = 0; i < kLines; ++i) {
    prompts += R"({"display":"prompt )" + std::to_string(i) + " " + filler + R"(","timestamp":1714557700000})" "\n";
    turns += R"({"type":"user","uuid":"big-)" + std::to_string(i) +
             R"(","sessionId":"s1","timestamp":"2024-05-01T11:00:00.000Z","message":{"role":"user","content":")" +
             filler + "\"}}\n";
  }
  // A forced run without persisting gives the fixture's own row counts and stores no offsets, so
  // the run under test still starts from the beginning of each file.
  const auto before = backfill(std::make_shared<RecordingSender>(), true, false);
  ASSERT_TRUE(before.stats);
  FixtureHome::append(history, prompts);
  FixtureHome::append(home.transcript(), turns);
  // A subagent transcript is read in slices too, with one summary after its last line.
  const auto subagent = home.transcript().parent_path() / "s1/subagents/agent-a1.jsonl";
  FixtureHome::append(subagent, turns);

  auto sender = std::make_shared<RecordingSender>();
  auto run = backfill(sender);
  ASSERT_TRUE(run.stats);
  EXPECT_TRUE(run.stats->errors.empty());
  EXPECT_EQ(run.rows["claude.prompts"], before.rows.at("claude.prompts") + kLines);
  // The same turns went into the transcript and the subagent transcript, and both are sent under
  // this topic: 5,000 rows more. Their equal uuids do not make the second copy a duplicate here.
  EXPECT_EQ(run.rows["claude.conversations"], before.rows.at("claude.conversations") + 2 * kLines);
  // The count of summaries stays as it was although the subagent file grew by 2,500 lines; a
  // summary for each slice would raise it.
  EXPECT_EQ(run.rows["claude.subagents"], before.rows.at("claude.subagents"));
  auto state = BackfillState::load(state_file_path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->file_offset("claude.prompts", history.string()), std::filesystem::file_size(history));
  EXPECT_EQ(state->file_offset("claude.conversations", home.transcript().string()),
            std::filesystem::file_size(home.transcript()));
}

// Transcript lines are parsed where they lie and checked for UTF-8 by the parser: a line that is not
// UTF-8 is still skipped with one warning at its start, also when its string is left open as well or
// when it is the first line of a resumed read, and the lines around it come through.
TEST(Backfill, TranscriptLinesThatAreNotUtf8AreSkippedWithOneWarningEach) {
  const auto user_line = [](const std::string& uuid, const std::string& content) {
    return R"({"type":"user","uuid":")" + uuid +
           R"(","sessionId":"s1","timestamp":"2024-05-01T10:05:00.000Z","message":{"role":"user","content":")" +
           content + "\"}}\n";
  };
  const auto warning = [](const std::filesystem::path& path, std::uint64_t at) {
    return "[warning] Skipping a line that is not valid UTF-8 in " + path.string() + " at byte " + std::to_string(at) +
           "\n";
  };
  // 0xC3 opens a two-byte UTF-8 sequence, but the closing quote follows it. The JSON around it is
  // well formed, so the encoding is the line's one defect.
  const std::string bad = user_line("b1", "caf\xC3");
  const std::string good = user_line("u3", "more");
  // Two bytes of a three-byte sequence, then the newline: the string is never closed, so the line
  // is broken both as UTF-8 and as JSON.
  const std::string open_string = "{\"type\":\"user\",\"message\":{\"content\":\"\xE2\x82\n";
  auto sender = std::make_shared<RecordingSender>();

  // The rows of a run with the good line alone. The run with bad lines around it must give the
  // same map, which shows that they add nothing and take nothing away.
  Outcome expected;
  {
    FixtureHome plain;
    FixtureHome::append(plain.transcript(), good);
    expected = backfill(sender, false, true, "claude.conversations");
    ASSERT_TRUE(expected.stats);
  }
  {
    FixtureHome home;
    const std::uint64_t fixture_size = std::filesystem::file_size(home.transcript());
    FixtureHome::append(home.transcript(), bad + good + open_string);
    tw::testing::LogCapture log;
    auto run = backfill(sender, false, true, "claude.conversations");
    ASSERT_TRUE(run.stats);
    EXPECT_EQ(run.rows, expected.rows);  // nothing of the bad lines
    const std::string text = log.text();
    EXPECT_NE(text.find(warning(home.transcript(), fixture_size)), std::string::npos) << text;
    // The second bad line starts after the fixture's bytes, the first bad line and the good one.
    // Warnings give offsets in the whole file.
    EXPECT_NE(text.find(warning(home.transcript(), fixture_size + bad.size() + good.size())), std::string::npos)
        << text;
    // Counting all occurrences catches a line reported twice, which the two searches above would
    // not notice.
    std::size_t warnings = 0;
    for (auto p = text.find("not valid UTF-8"); p != std::string::npos; p = text.find("not valid UTF-8", p + 1)) {
      ++warnings;
    }
    EXPECT_EQ(warnings, 2u) << text;
  }
  {
    // Resumed after the fixture's lines, the first new line is not UTF-8.
    FixtureHome home;
    ASSERT_TRUE(backfill(sender, false, true, "claude.conversations").stats);
    const std::uint64_t resume_at = std::filesystem::file_size(home.transcript());
    FixtureHome::append(home.transcript(), bad + user_line("u4", "again"));
    tw::testing::LogCapture log;
    auto next = backfill(sender, false, true, "claude.conversations");
    // The one row is u4, the line after the bad one.
    EXPECT_EQ(next.rows["claude.conversations"], 1);
    // The position is still counted from the start of the file, not from where this read resumed.
    EXPECT_NE(log.text().find(warning(home.transcript(), resume_at)), std::string::npos) << log.text();
  }
}

TEST(Backfill, FailedBatchesKeepTheOldOffsets) {
  FixtureHome home;
  auto sender = std::make_shared<RecordingSender>();
  sender->failing_topics = {"claude.conversations"};
  auto run = backfill(sender);
  // A topic whose batches fail is listed in the errors, while the run as a whole still returns
  // statistics.
  ASSERT_TRUE(run.stats);
  ASSERT_FALSE(run.stats->errors.empty());
  auto state = BackfillState::load(state_file_path());
  ASSERT_TRUE(state);
  // Storing a higher offset here would lose the unsent lines, since the next run would start after
  // them.
  EXPECT_EQ(state->file_offset("claude.conversations", home.transcript().string()), 0u);
  // claude.prompts comes after claude.conversations in the topic order, so this also shows that a
  // failed topic does not stop the later ones.
  EXPECT_GT(state->file_offset("claude.prompts", (home.claude() / "history.jsonl").string()), 0u);

  sender->failing_topics.clear();
  // No force is needed: the old offset alone makes the run read the lines again.
  auto retry = backfill(sender);
  EXPECT_GT(retry.rows["claude.conversations"], 0);
}

TEST(Backfill, PreflightFailureAndTopicFilter) {
  FixtureHome home;
  // Refuses the preflight check for any topic, with a text that shows which topic was asked about.
  struct Refusing : RecordingSender {
    asio::awaitable<plat::Status> preflight(std::string topic) override {
      co_return plat::fail("no stream for " + topic);
    }
  };
  auto refusing = std::make_shared<Refusing>();
  auto run = backfill(refusing, false, true, "codex.sessions");
  ASSERT_FALSE(run.stats);
  // The filter named codex.sessions, but the check is made for the table topic its rows are sent
  // to, so the message names claude.conversations.
  EXPECT_EQ(run.stats.error().message(),
            "Preflight check failed for 'claude.conversations': no stream for claude.conversations. Run 'tidewright "
            "setup' or check server connectivity.");
  EXPECT_FALSE(std::filesystem::exists(state_file_path()));

  auto sender = std::make_shared<RecordingSender>();
  // claude.tool_calls is a table topic and not one of BACKFILL_TOPICS, so the filter selects no
  // source. The run succeeds with nothing read.
  auto tools = backfill(sender, false, true, "claude.tool_calls");
  ASSERT_TRUE(tools.stats);
  EXPECT_TRUE(tools.stats->topics.empty());
  EXPECT_EQ(tools.total, 0);
  // Only the closing at the end of the run remains, as no topic was walked.
  EXPECT_EQ(sender->closed, 1);
}

TEST(Backfill, SecondProcessIsRefusedWhileTheLockIsHeld) {
  FixtureHome home;
  std::filesystem::create_directories(home.path() / ".tidewright");
  // The pipe tells the parent when to go on: the child writes its byte after taking the lock, and
  // the parent's read blocks until then. Without it the backfill could start before the lock is
  // held.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    // The lock object stays in scope while the child pauses, so the lock is held until the parent
    // kills it.
    auto lock = open_state_lock(state_file_path());
    (void)::write(ready[1], "y", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto run = backfill(std::make_shared<RecordingSender>());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The child is killed and reaped before this point, because a failed ASSERT returns from the
  // test at once and would leave it paused.
  ASSERT_FALSE(run.stats);
  EXPECT_EQ(run.stats.error().message(),
            "Another tidewright process is running (state lock held). Stop it first or wait for it to finish.");
}

// The path helpers checked here work on the text of a path, so none of these files has to exist.
TEST(Sources, PathsTopicsAndPatterns) {
  EXPECT_EQ(project_path_from_session_path("/h/.claude/projects/p/s.jsonl"), "/h/.claude/projects/p");
  // Deeper folders still belong to the project directly under "projects".
  EXPECT_EQ(project_path_from_session_path("/h/.claude/projects/a/b/c.jsonl"), "/h/.claude/projects/a");
  // No ancestor is named "projects", so the file's own directory is the answer.
  EXPECT_EQ(project_path_from_session_path("/elsewhere/x.jsonl"), "/elsewhere");
  EXPECT_TRUE(is_subagent_path("/h/projects/p/s/subagents/agent-1.jsonl"));
  EXPECT_EQ(subagent_parent_session_id("/h/projects/p/s/subagents/agent-1.jsonl"), "s");
  EXPECT_EQ(table_topic_for("codex.sessions"), "claude.conversations");
  EXPECT_EQ(table_topic_for("codex.prompts"), "claude.prompts");
  EXPECT_EQ(table_topic_for("claude.tasks"), "claude.tasks");
  EXPECT_TRUE(name_matches("a.jsonl", "*.jsonl"));
  EXPECT_FALSE(name_matches("a.JSONL", "*.jsonl"));
  // The pattern must cover the whole name; a match at the start is not enough.
  EXPECT_FALSE(name_matches("a.jsonl.bak", "*.jsonl"));
  // "*" may stand for an empty run.
  EXPECT_TRUE(name_matches(".jsonl", "*.jsonl"));
}

// A Codex rollout file is resumed at its stored point while it holds the bytes that point was stored
// for, whichever inode holds them (a copy renamed over it here); renamed over by a file with other
// bytes before that point, it is read from its start.
TEST(Backfill, CodexRolloutIsResumedWhileItHoldsTheBytesRead) {
  FixtureHome home;
  auto sender = std::make_shared<RecordingSender>();
  ASSERT_TRUE(backfill(sender, false, true, "codex.sessions").stats);
  const auto rollouts = glob_files(home.codex() / "sessions", "*.jsonl", true);
  ASSERT_EQ(rollouts.size(), 1u);
  const auto& rollout = rollouts.front();
  // Shows that the stored point works on the untouched file, so that the later results come from
  // the renames.
  EXPECT_EQ(backfill(sender, false, true, "codex.sessions").total, 0);

  const auto copy = rollout.string() + ".copy";
  std::filesystem::copy_file(rollout, copy);
  std::filesystem::rename(copy, rollout);
  // The path now leads to another inode with the same bytes, and nothing is sent again.
  EXPECT_EQ(backfill(sender, false, true, "codex.sessions").total, 0);

  std::string text = *plat::read_file(rollout);
  // The records stay the same and the file grows by one byte, so its size alone would look like an
  // ordinary append. What differs is the content before the stored point.
  text.insert(text.find('\n') + 1, "\n");  // an empty line: the bytes after it move
  ASSERT_TRUE(plat::write_file(copy, text));
  std::filesystem::rename(copy, rollout);
  auto again = backfill(sender, false, true, "codex.sessions");
  EXPECT_GT(again.rows["claude.conversations"], 0);
  // The full read stored a new point for the changed bytes, so the file is not read from its start
  // each time.
  EXPECT_EQ(backfill(sender, false, true, "codex.sessions").total, 0);
}
