// Delivery against a Flight server that misbehaves: offsets follow what the server confirmed, so
// stalls, outages, restarts of either side and replaced files lose no record.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/app/tests/background_program.hpp"
#include "tidewright/src/ingestion/flight/tests/flight_test_server.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using tw::testing::FlightTestServer;

namespace {

constexpr const char* kTranscript = ".claude/projects/-work-app/s1.jsonl";

std::string user_line(const std::string& uuid) {
  return R"({"type":"user","uuid":")" + uuid +
         R"(","sessionId":"s1","timestamp":"2024-05-01T11:00:00.000Z","message":{"role":"user","content":"more"}})";
}

std::string tool_use_line(const std::string& uuid, const std::string& tool_id) {
  return R"({"type":"assistant","uuid":")" + uuid +
         R"(","sessionId":"s1","timestamp":"2024-05-01T11:00:01.000Z","message":{"role":"assistant","model":"m-1",)"
         R"("content":[{"type":"tool_use","id":")" +
         tool_id + R"(","name":"Bash","input":{"command":"make"}}]}})";
}

std::string tool_result_line(const std::string& uuid, const std::string& tool_id) {
  return R"({"type":"user","uuid":")" + uuid +
         R"(","sessionId":"s1","timestamp":"2024-05-01T11:00:02.000Z","message":{"role":"user",)"
         R"("content":[{"type":"tool_result","tool_use_id":")" +
         tool_id + R"(","content":"built","is_error":false}]}})";
}

// A home whose only session file is one transcript: every test starts from what it writes there.
class Delivery : public ::testing::Test {
 protected:
  plat::testing::TempDir home;
  fs::path received = home / "received.jsonl";
  FlightTestServer server{FlightTestServer::Options{"server", 0, received}};

  void SetUp() override {
    fs::create_directories(home / ".tidewright");
    fs::create_directories(transcript().parent_path());
    configure(server.url(), (tw::testing::test_certificates() / "ca.crt").string());
  }

  void configure(const std::string& url, const std::string& ca) {
    ASSERT_TRUE(plat::write_file(home / ".tidewright/config.toml",
                                 "[server]\nvesperline_url = \"" + url + "\"\nauth_token = \"t\"\n"
                                 "[collector]\nhooks_port = 0\nflush_interval_ms = 50\n"));
    json creds = {{"server_url", "https://localhost"}, {"pgwire_host", "localhost"}, {"pgwire_port", 5432},
                  {"flight_url", url}, {"auth_token", ""}, {"ca_cert_path", ca}, {"catalog_name", nullptr},
                  {"topic_tokens", {{"claude_conversations", "tok-conv"}}}};
    ASSERT_TRUE(plat::write_file(home / ".tidewright/credentials.json", creds.dump()));
  }

  fs::path transcript() const { return home / kTranscript; }

  void append(const std::string& line) {
    std::ofstream out(transcript(), std::ios::app);
    out << line << "\n";
  }

  int run(const std::vector<std::string>& args) {
    auto bg = Background::start(home.path(), args);
    const int status = bg.wait();
    last_output = bg.out() + plat::read_file(bg.err_file).value_or("");
    return status;
  }

  // A backfill that sets up a test; its first connection is tried again once, since a test server
  // on a crowded machine may drop a TLS handshake (connecting is not what these tests are about).
  int backfill() {
    const int status = run({"backfill"});
    if (status != 0 && last_output.find("Preflight check failed") != std::string::npos) return run({"backfill"});
    return status;
  }

  // How often each value of `column` arrived in `table`, over every run of the server.
  std::map<std::string, int> arrived(const std::string& table, const std::string& column) {
    std::map<std::string, int> seen;
    std::istringstream lines(plat::read_file(received).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      const json batch = json::parse(line, nullptr, false);
      if (batch.is_discarded() || !batch["path"].is_array() || batch["path"].back() != table) continue;
      for (const auto& row : batch["rows"]) {
        if (row[column].is_string()) ++seen[row[column].get<std::string>()];
      }
    }
    return seen;
  }

  // Waits until every one of `values` has arrived in `column` of `table`; false after `seconds`.
  bool wait_for_all(const std::set<std::string>& values, int seconds = 60,
                    const std::string& table = "claude_conversations", const std::string& column = "message_uuid") {
    for (int i = 0; i < seconds * 10; ++i) {
      const auto seen = arrived(table, column);
      if (std::all_of(values.begin(), values.end(), [&](const auto& u) { return seen.count(u) != 0; })) return true;
      ::usleep(100000);
    }
    return false;
  }

  std::string last_output;
};

}  // namespace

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
    if (round < 3) server.restart();
  }
  EXPECT_TRUE(wait_for_all(uuids)) << watch.out();
  ::kill(watch.pid, SIGINT);
  EXPECT_EQ(watch.wait(), 0) << watch.out();
}

TEST_F(Delivery, AgentKilledAtRandomMomentsThenStartedLosesNothing) {
  ASSERT_EQ(backfill(), 0) << last_output;
  std::mt19937 random(20261216);
  std::set<std::string> uuids;
  for (int round = 0; round < 4; ++round) {
    auto watch = Background::start(home.path(), {"watch"});
    ASSERT_TRUE(watch.wait_for_output("for JSONL changes")) << watch.out();
    const int lines = 5 + static_cast<int>(random() % 10);
    for (int i = 0; i < lines; ++i) {
      const std::string uuid = "k" + std::to_string(round) + "-" + std::to_string(i);
      uuids.insert(uuid);
      append(user_line(uuid));
      ::usleep(static_cast<useconds_t>(random() % 150000));
    }
    ::kill(watch.pid, SIGKILL);
    watch.wait();
  }
  append(user_line("last"));
  uuids.insert("last");
  auto start = Background::start(home.path(), {"start"});
  EXPECT_TRUE(wait_for_all(uuids)) << start.out();
  ASSERT_TRUE(start.wait_for_output("for JSONL changes")) << start.out();
  ::kill(start.pid, SIGINT);
  EXPECT_EQ(start.wait(), 0) << start.out();
}

TEST_F(Delivery, ToolCallCompletesAcrossARestart) {
  append(user_line("t0"));
  ASSERT_EQ(backfill(), 0) << last_output;
  auto watch = Background::start(home.path(), {"watch"});
  ASSERT_TRUE(watch.wait_for_output("for JSONL changes")) << watch.out();
  append(tool_use_line("t1", "toolu_restart"));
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
    std::ofstream out(replacement);
    for (int i = 0; i < 8; ++i) {
      uuids.insert("n" + std::to_string(i));
      out << user_line("n" + std::to_string(i)) << "\n";
    }
  }
  fs::rename(replacement, transcript());
  EXPECT_TRUE(wait_for_all(uuids));
  ::kill(watch.pid, SIGINT);
  EXPECT_EQ(watch.wait(), 0) << watch.out();
  EXPECT_NE(watch.out().find("was replaced by another file; reading it from the start"), std::string::npos)
      << watch.out();
}

TEST_F(Delivery, FilesThatAreNotWhatTheyClaimAreRefusedClearly) {
  append(user_line("f0"));
  const fs::path fifo = transcript().parent_path() / "pipe.jsonl";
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
  const Case cases[] = {
      {"a pipe named like a transcript is skipped", [] {}, {"backfill"}, 0,
       "Skipping " + fifo.string() + ": not a regular file"},
      {"a CA file that is a device", [&] { configure(server.url(), "/dev/zero"); }, {"backfill"}, 1,
       "Failed to read CA cert /dev/zero: not a regular file"},
      {"a state file that is a directory",
       [&] {
         fs::remove(state);
         fs::create_directories(state);
       },
       {"status"}, 1, "Failed to read " + state + ": "},
      {"credentials that cannot be parsed",
       [&] {
         fs::remove_all(state);
         ASSERT_TRUE(plat::write_file(credentials, "{not json"));
       },
       // Treated as absent, with a word: the private CA it named is then unknown, and TLS fails.
       {"backfill"}, 1, "Could not read " + credentials + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(run(c.args), c.status) << last_output;
    EXPECT_NE(last_output.find(c.says), std::string::npos) << last_output;
  }
}
