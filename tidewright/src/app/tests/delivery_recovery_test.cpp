// Delivery when files change behind the agent's back and when the server fails part-way: every line
// arrives, and a row arrives twice only when it was in flight on a call that failed.

#include <chrono>
#include <functional>
#include <iostream>

#include "tidewright/src/app/tests/delivery_fixture.hpp"

using namespace delivery_testing;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> uuids;
  for (int i = 0; i < n; ++i) uuids.push_back(prefix + std::to_string(i));
  return uuids;
}

std::string lines_of(const std::vector<std::string>& uuids) {
  std::string text;
  for (const auto& u : uuids) text += user_line(u) + "\n";
  return text;
}

}  // namespace

// A file that appeared, was renamed over or was rewritten in place while no agent ran, or was
// rewritten in place while `watch` ran: each is read from its start, and every new line arrives once.
TEST_F(Delivery, FilesThatChangedBehindTheOffsetAreReadFromTheirStart) {
  append(user_line("first"));
  ASSERT_EQ(backfill(), 0) << last_output;
  const fs::path dir = transcript().parent_path();
  struct Case {
    std::string name;
    int lines_before;  // lines the file held when its offset was stored (0: it did not exist)
    std::function<void(const fs::path&, const std::string&)> change;
    bool while_watching;
    std::vector<std::string> command;
    std::string says;
  };
  const auto rename_over = [](const fs::path& path, const std::string& text) {
    const fs::path other = path.string() + ".new";
    ASSERT_TRUE(plat::write_file(other, text));
    fs::rename(other, path);
  };
  // The same file (device and inode), truncated and written again in one go.
  const auto rewrite = [](const fs::path& path, const std::string& text) { ASSERT_TRUE(plat::write_file(path, text)); };
  const Case cases[] = {
      {"created while stopped, then watch", 0, rewrite, false, {"watch"}, ""},
      {"renamed over while stopped, then start", 5, rename_over, false, {"start"}, "was rewritten"},
      {"rewritten in place while stopped, then start", 5, rewrite, false, {"start"}, "was rewritten"},
      {"rewritten in place while watching", 10, rewrite, true, {"watch"}, "was rewritten"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = "c" + std::to_string(++n) + "-";
    const fs::path path = dir / (prefix + "session.jsonl");
    if (c.lines_before > 0) {
      ASSERT_TRUE(plat::write_file(path, lines_of(numbered(prefix + "old", c.lines_before))));
      ASSERT_EQ(backfill(), 0) << last_output;
    }
    // Longer than the stored offset, with other lines: read on from that offset, it would lose the
    // lines before it and cut one in two.
    const auto fresh = numbered(prefix + "new", c.lines_before > 0 ? 4 * c.lines_before : 36);
    if (!c.while_watching) c.change(path, lines_of(fresh));
    auto agent = Background::start(home.path(), c.command);
    ASSERT_TRUE(agent.wait_for_output("for JSONL changes")) << agent.out();
    if (c.while_watching) c.change(path, lines_of(fresh));
    EXPECT_TRUE(wait_for_all({fresh.begin(), fresh.end()})) << agent.out();
    ::usleep(300000);
    ::kill(agent.pid, SIGINT);
    EXPECT_EQ(agent.wait(), 0) << agent.out();
    const auto seen = arrived("claude_conversations", "message_uuid");
    for (const auto& u : fresh) EXPECT_EQ(seen.count(u) ? seen.at(u) : 0, 1) << u;
    for (const auto& u : numbered(prefix + "old", c.lines_before)) EXPECT_EQ(seen.at(u), 1) << u;
    if (!c.says.empty()) EXPECT_NE(agent.out().find(c.says + "; reading it from the start"), std::string::npos) << agent.out();
  }
}

// A server that ends every call after two batches, with an error or with OK before it has read the
// whole request, at once or after it has left the rest unread for 150 to 1000 ms: the kept batches
// go out on smaller calls after a back-off, every line arrives, and duplicates come only from the
// calls that the server ended part-way.
TEST_F(Delivery, ServerFailingEveryCallPartWayGetsEveryLine) {
  ASSERT_EQ(backfill(), 0) << last_output;
  struct Case {
    std::string name;
    json behaviour;
    useconds_t every;  // between lines
  };
  const Case cases[] = {
      // Longer than the flush interval: about one batch per line.
      {"error status", {{"error_after_batches", {{"n", 2}, {"code", 14}, {"message", "overloaded"}}}}, 120000},
      {"OK status", {{"close_after_batches", 2}}, 120000},
      // Longer than the flush interval, shorter than a call's idle time: many batches to a call.
      {"OK after a stop", {{"ok_after_stop", {{"after_batches", 2}, {"delay_ms", {150, 1000}}}}}, 70000},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = "p" + std::to_string(++n) + "-";
    server.command({{"cmd", "reset"}});
    server.behave(c.behaviour);
    auto watch = Background::start(home.path(), {"watch"});
    ASSERT_TRUE(watch.wait_for_output("for JSONL changes")) << watch.out();
    const auto started = Clock::now();
    const auto uuids = numbered(prefix, 40);
    for (const auto& u : uuids) {
      append(user_line(u));
      ::usleep(c.every);
    }
    EXPECT_TRUE(wait_for_all({uuids.begin(), uuids.end()}, 120)) << watch.out();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ::kill(watch.pid, SIGINT);
    EXPECT_EQ(watch.wait(), 0) << watch.out();

    std::map<std::string, int> mine;
    for (const auto& [uuid, count] : arrived("claude_conversations", "message_uuid")) {
      if (uuid.rfind(prefix, 0) == 0) mine[uuid] = count;
    }
    int in_failed_calls = 0;
    int failed_calls = 0;
    const json calls = server.calls();
    for (const auto& call : calls) {
      if (!call["ended_early"].get<bool>()) continue;
      ++failed_calls;
      in_failed_calls += call["row_count"].get<int>();
    }
    EXPECT_EQ(mine.size(), uuids.size());
    EXPECT_LE(duplicates(mine), in_failed_calls);
    std::cout << "[figures] " << c.name << ": rows " << uuids.size() << ", delivered " << mine.size()
              << ", duplicates " << duplicates(mine) << ", calls " << calls.size() << " (" << failed_calls
              << " ended part-way), all arrived after " << seconds << " s" << std::endl;
  }
}

// A server that stops reading: the backfill gives up every topic at once, says that it failed, and
// the next backfill sends everything.
TEST_F(Delivery, StalledBackfillGivesUpEveryTopicAtOnce) {
  fs::remove_all(home / ".claude");
  fs::copy(TW_FIXTURE_HOME "/.claude", home / ".claude", fs::copy_options::recursive);
  server.behave({{"stall_after_answer", true}});
  const auto started = Clock::now();
  EXPECT_EQ(run({"backfill"}), 1) << last_output;
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_EQ(last_output.find("\u2713 Backfill complete"), std::string::npos) << last_output;
  EXPECT_NE(last_output.find("Backfill incomplete"), std::string::npos) << last_output;
  EXPECT_NE(last_output.find("was not sent: the server stopped taking data"), std::string::npos) << last_output;
  // Once the first topic's calls stalled, no later topic waited on the server: no call came for the
  // tables that only later topics write.
  for (const auto& call : server.calls()) {
    const std::string table = call["path"].is_array() ? call["path"].back().get<std::string>() : "";
    for (const char* later : {"claude_debug_logs", "claude_telemetry", "claude_file_edits", "claude_tasks",
                              "claude_costs", "claude_activity", "claude_prompts"}) {
      EXPECT_NE(table, later);
    }
  }
  std::cout << "[figures] stalled backfill ended after " << seconds << " s" << std::endl;

  server.behave(json::object());
  ASSERT_EQ(backfill(), 0) << last_output;
  EXPECT_NE(last_output.find("\u2713 Backfill complete"), std::string::npos) << last_output;
  EXPECT_FALSE(arrived("claude_conversations", "message_uuid").empty());
  EXPECT_FALSE(arrived("claude_debug_logs", "session_id").empty());
}

// The disk is full when the state is saved: the summary says so, marks no topic as done, no
// temporary file stays behind, and the command fails; so does a `watch` that could not save its state,
// whose log file, on the same full disk, is reported once.
TEST_F(Delivery, StateThatCannotBeSavedFailsTheBackfill) {
  append(user_line("s0"));
  const fs::path tmp = home / ".tidewright/state.json.tmp";
  fs::create_symlink("/dev/full", tmp);
  EXPECT_EQ(run({"backfill", "--topic", "claude.conversations"}), 1) << last_output;
  EXPECT_NE(last_output.find("State not saved: No space left on device"), std::string::npos) << last_output;
  EXPECT_NE(last_output.find("Backfill incomplete"), std::string::npos) << last_output;
  EXPECT_NE(last_output.find("\u2717 claude.conversations: offsets not saved"), std::string::npos) << last_output;
  EXPECT_EQ(last_output.find("\u2713 claude.conversations"), std::string::npos) << last_output;
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  EXPECT_FALSE(fs::exists(home / ".tidewright/state.json"));

  // `watch`, whose every save fails (a directory stands where the temporary file goes), fails too.
  fs::create_directories(tmp);
  fs::create_directories(home / ".tidewright/logs");
  fs::create_symlink("/dev/full", home / ".tidewright/logs/tidewright.log");
  auto watch = Background::start(home.path(), {"watch"});
  ASSERT_TRUE(watch.wait_for_output("for JSONL changes")) << watch.out();
  append(user_line("s1"));
  EXPECT_TRUE(wait_for_all({"s0", "s1"}));
  ::usleep(1500000);
  ::kill(watch.pid, SIGINT);
  EXPECT_EQ(watch.wait(), 1) << watch.out();
  const std::string errors = plat::read_file(watch.err_file).value_or("");
  EXPECT_NE(errors.find("Failed to save state on shutdown"), std::string::npos) << errors;
  const std::string log_failure = "Could not write to the log file";
  const auto first = errors.find(log_failure);
  EXPECT_NE(first, std::string::npos) << errors;
  EXPECT_EQ(errors.find(log_failure, first + 1), std::string::npos) << errors;
  EXPECT_EQ(errors.find("LOG ERROR"), std::string::npos) << errors;
}
