#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

#include "tidewright/src/config/paths.hpp"
#include "tidewright/src/ingestion/consumer.hpp"
#include "tidewright/src/ingestion/tests/fixture_home.hpp"
#include "tidewright/src/ingestion/tests/recording_sender.hpp"
#include "tidewright/src/ingestion/watcher.hpp"

using namespace tw;
using tw::testing::FixtureHome;
using tw::testing::RecordingSender;

namespace {

const char* kLine =
    R"({"type":"user","uuid":"%s","sessionId":"s9","timestamp":"2024-05-01T11:00:00.000Z","message":{"role":"user","content":"hi"}})";

std::string user_line(const std::string& uuid) {
  std::string s = kLine;
  s.replace(s.find("%s"), 2, uuid);
  return s;
}

// Runs the watcher and the consumer until `script` has run on a thread of its own, then stops them
// as the run loop does.
void run_watcher(const std::shared_ptr<RecordingSender>& sender, const std::function<void()>& script,
                 bool persist = true) {
  Config config = Config::defaults();
  config.collector.flush_interval_ms = 20;
  asio::io_context io;
  auto paths = std::make_shared<PathQueue>(kPathQueueCapacity);
  auto records = std::make_shared<RecordChannel>(kRecordChannelCapacity);
  auto ledger = std::make_shared<DeliveryLedger>();
  auto watcher = std::make_shared<FileWatcher>(config, persist);
  std::atomic<int> ended{0};
  asio::co_spawn(asio::make_strand(io), [&]() -> asio::awaitable<void> {
    auto st = co_await watcher->run(paths, records, ledger);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    ++ended;
  }, asio::detached);
  asio::co_spawn(asio::make_strand(io), [&]() -> asio::awaitable<void> {
    co_await run_consumer(sender, 1000, 20, records, ledger);
    ++ended;
  }, asio::detached);
  std::thread runner([&] { io.run(); });
  script();
  paths->close();
  records->close();
  while (ended.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(watcher->settle());
  io.stop();
  runner.join();
}

std::int64_t rows_for(const RecordingSender& s, const std::string& topic) {
  std::int64_t n = 0;
  for (const auto& b : s.sent) n += b.topic == topic ? b.rows : 0;
  return n;
}

void settle_time() { std::this_thread::sleep_for(std::chrono::milliseconds(400)); }
// A file the watcher meets for the first time is read a second later (a move from another file system
// may still be under way).
void arrival_time() { std::this_thread::sleep_for(std::chrono::milliseconds(1400)); }

}  // namespace

TEST(Watcher, FollowsAppendedLinesNewFilesAndCodexTurns) {
  FixtureHome home;
  // Everything already on disk counts as read, as after a backfill.
  BackfillState state;
  state.set_file_offset("claude.conversations", home.transcript().string(), std::filesystem::file_size(home.transcript()));
  ASSERT_TRUE(state.save(state_file_path()));
  auto sender = std::make_shared<RecordingSender>();
  const auto rollout = home.codex() / "sessions/2024/05/02/rollout-2024-05-02T10-00-00-1111a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";

  run_watcher(sender, [&] {
    settle_time();
    // A line written in two parts: nothing is read until it is complete.
    const std::string line = user_line("w1");
    FixtureHome::append(home.transcript(), line.substr(0, 30));
    settle_time();
    FixtureHome::append(home.transcript(), line.substr(30) + "\n");
    // A session file in a project folder created while watching.
    FixtureHome::append(home.claude() / "projects/-new-project/s9.jsonl", user_line("w2") + "\n");
    // A Codex turn.
    FixtureHome::append(rollout,
                        R"({"timestamp":"2024-05-02T10:00:01.000Z","type":"turn_context","payload":{"turn_id":"t1","model":"gpt-x"}})"
                        "\n"
                        R"({"timestamp":"2024-05-02T10:00:02.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"go"}]}})"
                        "\n"
                        R"({"timestamp":"2024-05-02T10:00:09.000Z","type":"event_msg","payload":{"type":"task_complete"}})"
                        "\n");
    // The same record again is not sent twice.
    FixtureHome::append(home.transcript(), line + "\n");
    arrival_time();
    settle_time();
  });

  // w1 once (its repeat is a duplicate), w2, and the Codex turn's messages.
  EXPECT_GE(rows_for(*sender, "claude.conversations"), 3);
  auto saved = BackfillState::load(state_file_path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->file_offset("claude.conversations", home.transcript().string()),
            std::filesystem::file_size(home.transcript()));
  EXPECT_GT(saved->file_offset("claude.conversations", (home.claude() / "projects/-new-project/s9.jsonl").string()), 0u);
  EXPECT_EQ(saved->codex_files.count(rollout.string()), 1u);
}

TEST(Watcher, UndeliveredRecordsKeepTheirOffsets) {
  FixtureHome home;
  BackfillState state;
  state.set_file_offset("claude.conversations", home.transcript().string(), std::filesystem::file_size(home.transcript()));
  ASSERT_TRUE(state.save(state_file_path()));
  const auto before = std::filesystem::file_size(home.transcript());
  auto sender = std::make_shared<RecordingSender>();
  sender->failing_topics = {"claude.conversations"};
  run_watcher(sender, [&] {
    settle_time();
    FixtureHome::append(home.transcript(), user_line("lost") + "\n");
    settle_time();
  });
  auto saved = BackfillState::load(state_file_path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->file_offset("claude.conversations", home.transcript().string()), before);
}

TEST(Watcher, DryRunWritesNoState) {
  FixtureHome home;
  auto sender = std::make_shared<RecordingSender>();
  run_watcher(sender, [&] {
    settle_time();
    FixtureHome::append(home.transcript(), user_line("d1") + "\n");
    arrival_time();
  }, false);
  EXPECT_GT(rows_for(*sender, "claude.conversations"), 0);
  EXPECT_FALSE(std::filesystem::exists(state_file_path()));
}
