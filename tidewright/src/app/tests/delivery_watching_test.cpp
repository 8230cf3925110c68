// Delivery of files that change while they are followed, and against a server that ends calls with
// OK without reading them: every row arrives, counted at the server, and a row arrives twice only
// when it was in flight on a call the server did not confirm.

#include <iostream>

#include "tidewright/src/app/tests/delivery_fixture.hpp"

using namespace delivery_testing;

namespace {

constexpr const char* kRollouts = ".codex/sessions/2024/05/02";

std::string codex_line(const std::string& type, const std::string& payload) {
  return R"({"timestamp":"2024-05-02T10:00:00.000Z","type":")" + type + R"(","payload":)" + payload + "}\n";
}

// A rollout of `turns` turns, each a user message "<tag>-u<i>" and an answer "<tag>-a<i>". Texts of
// the same length give lines of the same length, so two rollouts of equal tags' lengths have their
// lines at the same offsets, and so the same record ids.
std::string rollout(const std::string& session, const std::string& tag, int turns) {
  std::string text = codex_line("session_meta", R"({"id":")" + session + R"(","cwd":"/repo"})");
  for (int i = 0; i < turns; ++i) {
    const std::string n = std::to_string(10 + i);
    text += codex_line("turn_context", R"({"turn_id":"t)" + n + R"(","model":"gpt-x"})");
    text += codex_line("response_item", R"({"type":"message","role":"user","content":[{"type":"input_text","text":")" +
                                            tag + "-u" + n + R"("}]})");
    text += codex_line("response_item",
                       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":")" + tag +
                           "-a" + n + R"("}]})");
    text += codex_line("event_msg", R"({"type":"task_complete"})");
  }
  return text;
}

std::vector<std::string> texts(const std::string& tag, int turns) {
  std::vector<std::string> out;
  for (int i = 0; i < turns; ++i) {
    out.push_back(tag + "-u" + std::to_string(10 + i));
    out.push_back(tag + "-a" + std::to_string(10 + i));
  }
  return out;
}

// A line of the subagent transcript `agent` of session s1.
std::string subagent_line(const std::string& uuid) {
  return R"({"type":"user","uuid":")" + uuid +
         R"(","sessionId":"s1","agentId":"a1","isSidechain":true,"timestamp":"2024-05-01T11:00:00.000Z",)"
         R"("message":{"role":"user","content":"step"}})";
}

}  // namespace

// Codex rollouts renamed over or rewritten in place while `watch` follows them, with lines of the
// same lengths (so the new lines get the old lines' ids) and of other lengths: every new row arrives
// once, the old ones stay sent once, and the change is logged (by the bytes that changed, whichever
// file holds them).
TEST_F(Delivery, CodexRolloutsReplacedOrRewrittenWhileWatchedSendEveryRow) {
  const fs::path dir = home / kRollouts;
  fs::create_directories(dir);
  struct Case {
    std::string name;
    bool rename;     // renamed over; else truncated and written again (same device and inode)
    std::string tag;  // of the new rows; as long as "old" gives the same line lengths
    int turns;
    std::string says;
  };
  const Case cases[] = {
      {"renamed over, same lengths", true, "nw1", 6, "was rewritten"},
      {"renamed over, more and longer lines", true, "newer2", 10, "was rewritten"},
      {"rewritten in place, same lengths", false, "nw3", 6, "was rewritten"},
      {"rewritten in place, fewer lines", false, "nw4", 3, "was rewritten"},
      {"rewritten in place, more and longer lines", false, "newer5", 10, "was rewritten"},
  };
  const std::size_t count = std::size(cases);
  const auto session = [](std::size_t i) { return "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5" + std::to_string(i); };
  const auto path = [&](std::size_t i) { return dir / ("rollout-2024-05-02T10-00-00-" + session(i) + ".jsonl"); };
  // Written while watching, so that the ids of their rows are among those the watcher has seen.
  auto watch = Background::start(home.path(), {"watch"});
  ASSERT_TRUE(watch.wait_for_output("for Codex JSONL changes")) << watch.out();
  std::vector<std::string> old_rows;
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(plat::write_file(path(i), rollout(session(i), "ol" + std::to_string(i), 6)));
    for (const auto& t : texts("ol" + std::to_string(i), 6)) old_rows.push_back(t);
  }
  ASSERT_TRUE(wait_for_all({old_rows.begin(), old_rows.end()}, 60, "claude_conversations", "content_text"))
      << watch.out();

  std::vector<std::string> new_rows;
  for (std::size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    const std::string text = rollout(session(i), c.tag, c.turns);
    if (c.rename) {
      ASSERT_TRUE(plat::write_file(path(i).string() + ".new", text));
      fs::rename(path(i).string() + ".new", path(i));
    } else {
      ASSERT_TRUE(plat::write_file(path(i), text));
    }
    for (const auto& t : texts(c.tag, c.turns)) new_rows.push_back(t);
    ::usleep(300000);
  }
  EXPECT_TRUE(wait_for_all({new_rows.begin(), new_rows.end()}, 60, "claude_conversations", "content_text"))
      << watch.out();
  ::usleep(500000);
  ::kill(watch.pid, SIGINT);
  EXPECT_EQ(watch.wait(), 0) << watch.out();

  const auto seen = arrived("claude_conversations", "content_text");
  int arrived_rows = 0;
  for (const auto* rows : {&old_rows, &new_rows}) {
    for (const auto& t : *rows) {
      const int count = seen.count(t) ? seen.at(t) : 0;
      EXPECT_EQ(count, 1) << t;
      arrived_rows += count;
    }
  }
  for (const auto& c : cases) {
    EXPECT_NE(watch.out().find(c.says + "; reading it from the start"), std::string::npos) << c.name << watch.out();
  }
  std::cout << "[figures] codex rollouts changed while watched: rows written " << old_rows.size() + new_rows.size()
            << ", arrived " << arrived_rows << ", duplicates " << duplicates(seen) << std::endl;

  // A restart reads nothing again: the offsets stored belong to the new files.
  auto again = Background::start(home.path(), {"watch"});
  ASSERT_TRUE(again.wait_for_output("for Codex JSONL changes")) << again.out();
  ::usleep(1500000);
  ::kill(again.pid, SIGINT);
  EXPECT_EQ(again.wait(), 0) << again.out();
  EXPECT_EQ(duplicates(arrived("claude_conversations", "content_text")), 0);
}

// A subagent transcript read by a backfill, grown while no agent ran: `watch` alone reads what it
// gained from where the backfill stopped, and `start` after a later stop sends only the new lines.
TEST_F(Delivery, SubagentTranscriptGrownWhileStoppedIsReadFromItsOffset) {
  const fs::path agent = transcript().parent_path() / "s1/subagents/agent-a1.jsonl";
  fs::create_directories(agent.parent_path());
  std::set<std::string> uuids;
  const auto add = [&](const std::string& uuid) {
    std::ofstream(agent, std::ios::app) << subagent_line(uuid) << "\n";
    uuids.insert(uuid);
  };
  for (int i = 0; i < 3; ++i) add("sa" + std::to_string(i));
  ASSERT_EQ(backfill(), 0) << last_output;
  ASSERT_TRUE(wait_for_all(uuids, 5));

  add("sa3");
  add("sa4");
  auto watch = Background::start(home.path(), {"watch"});
  ASSERT_TRUE(watch.wait_for_output("for JSONL changes")) << watch.out();
  EXPECT_TRUE(wait_for_all(uuids, 30)) << watch.out();
  add("sa5");  // and while watching
  EXPECT_TRUE(wait_for_all(uuids, 30)) << watch.out();
  ::usleep(300000);
  ::kill(watch.pid, SIGINT);
  EXPECT_EQ(watch.wait(), 0) << watch.out();

  add("sa6");
  auto start = Background::start(home.path(), {"start"});
  ASSERT_TRUE(start.wait_for_output("for JSONL changes")) << start.out();
  EXPECT_TRUE(wait_for_all(uuids, 30)) << start.out();
  ::usleep(300000);
  ::kill(start.pid, SIGINT);
  EXPECT_EQ(start.wait(), 0) << start.out();

  const auto seen = arrived("claude_conversations", "message_uuid");
  for (const auto& u : uuids) EXPECT_EQ(seen.count(u) ? seen.at(u) : 0, 1) << u;
  // The run's summary went again with the lines the backfill of `start` found new to it.
  const auto summaries = arrived("claude_subagents", "agent_id");
  EXPECT_EQ(summaries.count("a1") ? summaries.at("a1") : 0, 2);
  std::cout << "[figures] subagent transcript grown while stopped: rows written " << uuids.size() << ", arrived "
            << seen.size() << ", duplicates " << duplicates(seen) << std::endl;
}

// A server that stops reading part-way and ends the call with OK 150 to 1000 ms later: the backfill
// does not take it for a confirmation (it fails, and the next one sends everything). How `watch`
// fares: ServerFailingEveryCallPartWayGetsEveryLine.
TEST_F(Delivery, BackfillAgainstAnEarlyOkFailsAndTheNextSendsEverything) {
  ASSERT_TRUE(plat::write_file(home / ".tidewright/config.toml",
                               "[server]\nvesperline_url = \"" + server.url() + "\"\nauth_token = \"t\"\n"
                               "[collector]\nhooks_port = 0\nflush_interval_ms = 50\nbatch_size = 5\n"));
  std::set<std::string> uuids;
  for (int i = 0; i < 60; ++i) {
    uuids.insert("e" + std::to_string(i));
    append(user_line("e" + std::to_string(i)));
  }
  server.behave({{"ok_after_stop", {{"after_batches", 2}, {"delay_ms", {150, 1000}}}}});
  EXPECT_EQ(run({"backfill"}), 1) << last_output;
  EXPECT_NE(last_output.find("were not confirmed by the server"), std::string::npos) << last_output;
  EXPECT_EQ(last_output.find("\u2713 claude.conversations"), std::string::npos) << last_output;
  const std::size_t arrived_first = arrived("claude_conversations", "message_uuid").size();
  EXPECT_LT(arrived_first, uuids.size());
  server.behave(json::object());
  ASSERT_EQ(backfill(), 0) << last_output;
  EXPECT_TRUE(wait_for_all(uuids, 5));
  std::cout << "[figures] backfill against an early OK: rows " << uuids.size() << ", arrived in the failed run "
            << arrived_first << ", all after the next run" << std::endl;
}
