/*
 * Drives the consumer coroutine against a sender that records its batches, and checks when batches
 * leave and what happens when one is refused. Each test spawns the consumer and a producer on one
 * io_context; the producer feeds records through a shared channel and closes it, which lets the
 * consumer finish and run() return. The final checks then read the sender's list and the log text
 * caught in memory.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <sstream>

#include "tidewright/src/ingestion/tests/recording_sender.hpp"
#include "tidewright/src/ingestion/consumer.hpp"

using tw::SessionRecord;
using tw::testing::RecordingSender;

namespace {

struct CapturedLog {
  std::ostringstream text;
  std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
  CapturedLog() {
    auto logger = std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(text));
    logger->set_pattern("%v");
    spdlog::set_default_logger(logger);
  }
  // The sink keeps a reference to `text`, so the previous default logger must be back before
  // `text` is destroyed; this body runs ahead of the members' destructors.
  ~CapturedLog() { spdlog::set_default_logger(previous); }
};

// Built outside the co_await expression: g++ 12 destroys a brace-initialised temporary made inside
// one twice.
template <typename T>
SessionRecord record_of() {
  return SessionRecord(T{});
}

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(Consumer, FlushesBySizeByIdleIntervalAndAtClose) {
  CapturedLog log;
  auto sender = std::make_shared<RecordingSender>();
  asio::io_context io;
  auto channel = std::make_shared<tw::RecordChannel>(tw::kRecordChannelCapacity);
  // Batch size 2 and an idle interval of 50 ms: the 10 ms sleeps below end before it, the 200 ms
  // one well after.
  asio::co_spawn(io, tw::run_consumer(sender, 2, 50, channel), asio::detached);
  std::vector<std::size_t> sent_after;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Two costs fill a batch at once.
        co_await channel->send(record_of<SessionRecord::Cost>());
        co_await channel->send(record_of<SessionRecord::Cost>());
        co_await sleep_ms(10);
        sent_after.push_back(sender->sent.size());
        // One prompt waits for the stream to pause.
        co_await channel->send(record_of<SessionRecord::Prompt>());
        co_await sleep_ms(10);
        sent_after.push_back(sender->sent.size());
        co_await sleep_ms(200);
        sent_after.push_back(sender->sent.size());
        // One task is still buffered when the channel closes.
        co_await channel->send(record_of<SessionRecord::Task>());
        channel->close();
      },
      asio::detached);
  io.run();
  // The costs are out within 10 ms (1), the lone prompt is still held after 10 ms (1) and gone
  // after 200 more (2); the task leaves only at close, as the third batch.
  EXPECT_EQ(sent_after, (std::vector<std::size_t>{1, 1, 2}));
  ASSERT_EQ(sender->sent.size(), 3u);
  EXPECT_EQ(sender->sent[0].topic, "claude.costs");
  EXPECT_EQ(sender->sent[0].rows, 2);
  EXPECT_EQ(sender->sent[1].topic, "claude.prompts");
  EXPECT_EQ(sender->sent[2].topic, "claude.tasks");
  EXPECT_EQ(sender->closed, 1);
  const std::string text = log.text.str();
  // If the first message is missing, find gives npos, the largest value, and the check fails as
  // well.
  EXPECT_LT(text.find("Consumer: channel closed, flushing..."), text.find("Consumer: shutdown complete"));
}

TEST(Consumer, FailuresAreLoggedAndTheLoopGoesOn) {
  CapturedLog log;
  auto sender = std::make_shared<RecordingSender>();
  sender->failing_topics = {"claude.costs"};
  asio::io_context io;
  auto channel = std::make_shared<tw::RecordChannel>(tw::kRecordChannelCapacity);
  // With batch size 1 each record is a batch of its own, so the refused cost does not take the
  // prompt with it.
  asio::co_spawn(io, tw::run_consumer(sender, 1, 0, channel), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await channel->send(record_of<SessionRecord::Cost>());
        co_await channel->send(record_of<SessionRecord::Prompt>());
        channel->close();
      },
      asio::detached);
  io.run();
  ASSERT_EQ(sender->sent.size(), 1u);
  EXPECT_EQ(sender->sent[0].topic, "claude.prompts");
  EXPECT_NE(log.text.str().find("Write error: refused claude.costs"), std::string::npos);
}
