// Delivery against a Flight server that misbehaves: offsets follow what the server confirmed, so
// stalls, outages, restarts of either side and replaced files lose no record.

#include <random>

#include "tidewright/src/app/tests/delivery_fixture.hpp"

using namespace delivery_testing;

// The first run must fail without moving the stored offsets past the unconfirmed lines. Nothing is
// appended between the two runs, so the second can deliver the twenty rows only by reading the
// same lines again.
TEST_F(Delivery, StalledServerFailsTheBackfillAndTheNextBackfillSendsEverything) {
  std::set<std::string> uuids;
  for (int i = 0; i < 20; ++i) {
    uuids.insert("b" + std::to_string(i));
    append(user_line("b" + std::to_string(i)));
  }
  server.behave({{"stall_after_answer", true}});
  EXPECT_EQ(run({"backfill"}), 1) << last_output;
  EXPECT_NE(last_output.find("were not confirmed by the server"), std::string::npos) << last_output;
  EXPECT_TRUE(arrived("claude_conversations", "message_uuid").empty());

  server.behave(json::object());
  ASSERT_EQ(backfill(), 0) << last_output;
  EXPECT_TRUE(wait_for_all(uuids, 5));
}

// Checks for loss only: a row that was in flight when the server went down may be sent twice
// without failing the test.
TEST_F(Delivery, ServerRestartsWhileWatchingLoseNothing) {
  ASSERT_EQ(backfill(), 0) << last_output;
  auto watch = Background::start(home.path(), {"watch"});
  ASSERT_TRUE(watch.wait_for_output("for JSONL changes")) << watch.out();
  std::set<std::string> uuids;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 10; ++i) {
      const std::string uuid = "r" + std::to_string(round) + "-" + std::to_string(i);
      uuids.insert(uuid);
      append(user_line(uuid));
      ::usleep(60000);
    }
    // Restarts follow rounds 0, 1 and 2, so the last ten of the forty lines go to a server that
    // stays up.
    if (round < 3) server.restart();
  }
  EXPECT_TRUE(wait_for_all(uuids)) << watch.out();
  ::kill(watch.pid, SIGINT);
  EXPECT_EQ(watch.wait(), 0) << watch.out();
}

TEST_F(Delivery, AgentKilledAtRandomMomentsThenStartedLosesNothing) {
  ASSERT_EQ(backfill(), 0) << last_output;
  // The fixed seed repeats the same line counts and pauses on every run, though where a kill lands
  // in the agent's work still depends on scheduling.
  std::mt19937 random(20261216);
  std::set<std::string> uuids;
  for (int round = 0; round < 4; ++round) {
    auto watch = Background::start(home.path(), {"watch"});
    ASSERT_TRUE(watch.wait_for_output("for JSONL changes")) << watch.out();
    // The remainder is 0 to 9, so a round writes 5 to 14 lines.
    const int lines = 5 + static_cast<int>(random() % 10);
    for (int i = 0; i < lines; ++i) {
      const std::string uuid = "k" + std::to_string(round) + "-" + std::to_string(i);
      uuids.insert(uuid);
      append(user_line(uuid));
      ::usleep(static_cast<useconds_t>(random() % 150000));
    }
    ::kill(watch.pid, SIGKILL);
    // SIGKILL cannot be caught, so the agent gets no chance to save on shutdown and has no exit
    // code worth checking. Waiting still matters: it keeps two agents from running at once on the
    // same home.
    watch.wait();
  }
  // Written while no agent runs, so `start` has to pick it up along with whatever the four killed
  // agents left unsent.
  append(user_line("last"));
  uuids.insert("last");
  auto start = Background::start(home.path(), {"start"});
  EXPECT_TRUE(wait_for_all(uuids)) << start.out();
  ASSERT_TRUE(start.wait_for_output("for JSONL changes")) << start.out();
  ::kill(start.pid, SIGINT);
  EXPECT_EQ(start.wait(), 0) << start.out();
}

// One `watch` process reads the call and another its result, so whatever pairs them has to outlive
// the first process.
TEST_F(Delivery, ToolCallCompletesAcrossARestart) {
  append(user_line("t0"));
  ASSERT_EQ(backfill(), 0) << last_output;
  auto watch = Background::start(home.path(), {"watch"});
  ASSERT_TRUE(watch.wait_for_output("for JSONL changes")) << watch.out();
  append(tool_use_line("t1", "toolu_restart"));
  // The arrival of t1 proves that the first process has read the call before it is stopped.
  EXPECT_TRUE(wait_for_all({"t1"}));
  ::kill(watch.pid, SIGINT);
  ASSERT_EQ(watch.wait(), 0) << watch.out();

  append(tool_result_line("t2", "toolu_restart"));
  auto again = Background::start(home.path(), {"watch"});
  ASSERT_TRUE(again.wait_for_output("for JSONL changes")) << again.out();
  // The result alone makes no conversation row: the tool call row is what it completes.
  EXPECT_TRUE(wait_for_all({"toolu_restart"}, 60, "claude_tool_calls", "tool_use_id")) << again.out();
  ::usleep(300000);
  ::kill(again.pid, SIGINT);
  EXPECT_EQ(again.wait(), 0) << again.out();
  // A missing id gives 0 here, so both a lost row and a repeated one fail the comparison.
  EXPECT_EQ(arrived("claude_tool_calls", "tool_use_id")["toolu_restart"], 1);
}

TEST_F(Delivery, LinesWrittenWhileStoppedAndFilesRenamedOverAllArrive) {
  for (int i = 0; i < 3; ++i) append(user_line("w" + std::to_string(i)));
  ASSERT_EQ(backfill(), 0) << last_output;
  // Written while no agent runs: `watch` alone reads them when it starts.
  append(user_line("offline"));
  auto watch = Background::start(home.path(), {"watch"});
  ASSERT_TRUE(watch.wait_for_output("for JSONL changes")) << watch.out();
  EXPECT_TRUE(wait_for_all({"offline"}));

  // Another file, longer than the offset reached, renamed over the transcript.
  std::set<std::string> uuids;
  const fs::path replacement = transcript().parent_path() / "s1.jsonl.new";
  {
    // The inner scope closes the stream, and so flushes it, before the rename; otherwise the
    // watcher could find a partly written file.
    std::ofstream out(replacement);
    // Eight lines against the four already read (w0, w1, w2 and offline): continuing from the old
    // offset would miss the first new ones.
    for (int i = 0; i < 8; ++i) {
      uuids.insert("n" + std::to_string(i));
      out << user_line("n" + std::to_string(i)) << "\n";
    }
  }
  fs::rename(replacement, transcript());
  EXPECT_TRUE(wait_for_all(uuids));
  ::kill(watch.pid, SIGINT);
  EXPECT_EQ(watch.wait(), 0) << watch.out();
  EXPECT_NE(watch.out().find("was rewritten; reading it from the start"), std::string::npos)
      << watch.out();
}

TEST_F(Delivery, FilesThatAreNotWhatTheyClaimAreRefusedClearly) {
  append(user_line("f0"));
  const fs::path fifo = transcript().parent_path() / "pipe.jsonl";
  // Opening a pipe that has no writer normally blocks, so a backfill that treated it as a
  // transcript could hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::string state = (home / ".tidewright/state.json").string();
  const std::string credentials = (home / ".tidewright/credentials.json").string();
  // The cases share one home and run in order, so each inherits what the earlier ones changed; the
  // pipe, for instance, stays throughout.
  const Case cases[] = {
      {"a pipe named like a transcript is skipped", [] {}, {"backfill"}, 0,
       "Skipping " + fifo.string() + ": not a regular file"},
      {"a CA file that is a device", [&] { configure(server.url(), "/dev/zero"); }, {"backfill"}, 1,
       "Failed to read CA cert /dev/zero: not a regular file"},
      {"a state file that is a directory",
       [&] {
         // The file has to go first, as a directory cannot be created over it; removing a path
         // that does not exist is no error.
         fs::remove(state);
         fs::create_directories(state);
       },
       {"status"}, 1, "Failed to read " + state + ": "},
      {"credentials that cannot be parsed",
       [&] {
         // Clears the directory left by the previous case, which would otherwise still stand in
         // place of the state file.
         fs::remove_all(state);
         // A failed ASSERT leaves only this lambda, so the loop would still run the command.
         ASSERT_TRUE(plat::write_file(credentials, "{not json"));
       },
       // Treated as absent, with a word: the private CA it named is then unknown, and TLS fails.
       {"backfill"}, 1, "Failed to read " + credentials + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(run(c.args), c.status) << last_output;
    EXPECT_NE(last_output.find(c.says), std::string::npos) << last_output;
  }
}
