/*
 * Checks how records are gathered per topic and when they go to the sender: on reaching the batch
 * size, on an explicit flush or at shutdown, while an interval that is not over holds them back.
 * Each scenario is a coroutine run to its end on an io_context of its own, with a recording sender
 * that can refuse chosen topics.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "tidewright/src/ingestion/tests/recording_sender.hpp"
#include "tidewright/src/ingestion/topic_buffers.hpp"

using tw::SessionRecord;
using tw::TopicBuffers;
using tw::testing::RecordingSender;

namespace {

// Returns once the coroutine has ended, so callers may let it capture their locals by reference.
// `body` is held here until then because a lambda coroutine reaches its captures through the
// closure object, which must outlive it.
template <typename F>
void run(F body) {
  asio::io_context io;
  asio::co_spawn(io, body(), asio::detached);
  io.run();
}

SessionRecord cost() { return SessionRecord::Cost{}; }
SessionRecord prompt() { return SessionRecord::Prompt{}; }
SessionRecord task() { return SessionRecord::Task{}; }

}  // namespace

TEST(TopicBuffers, FlushesATopicWhenItReachesTheBatchSize) {
  auto sender = std::make_shared<RecordingSender>();
  run([&]() -> asio::awaitable<void> {
    TopicBuffers b(sender, 3, 100);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(co_await b.push(cost()));
    EXPECT_TRUE(sender->sent.empty());
    EXPECT_TRUE(co_await b.push(cost()));
    EXPECT_EQ(sender->sent.size(), 1u);
    EXPECT_EQ(sender->sent[0].topic, "claude.costs");
    EXPECT_EQ(sender->sent[0].rows, 3);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.records_sent(), 3u);
    EXPECT_EQ(b.batches_sent(), 1u);
    EXPECT_TRUE(co_await b.flush_topic("claude.costs"));  // nothing pending: nothing sent
    EXPECT_EQ(b.batches_sent(), 1u);
  });
  // A batch size of 0 acts like 1: the first push already sends.
  for (std::size_t size : {0u, 1u}) {
    auto s = std::make_shared<RecordingSender>();
    run([&]() -> asio::awaitable<void> {
      TopicBuffers b(s, size, 100);
      EXPECT_TRUE(co_await b.push(prompt()));
      EXPECT_EQ(s->sent.size(), 1u);
    });
  }
}

TEST(TopicBuffers, FailedTopicLosesItsRecordsAndLaterTopicsWait) {
  auto sender = std::make_shared<RecordingSender>();
  sender->failing_topics = {"claude.prompts"};
  run([&]() -> asio::awaitable<void> {
    // Size 100 is out of reach, and push does not act on the interval of 0, so all three records
    // wait for flush_all.
    TopicBuffers b(sender, 100, 0);
    EXPECT_TRUE(co_await b.push(cost()));
    EXPECT_TRUE(co_await b.push(prompt()));
    EXPECT_TRUE(co_await b.push(task()));
    auto st = co_await b.flush_all();
    EXPECT_FALSE(st);
    EXPECT_EQ(st.error().message(), "refused claude.prompts");
    // The prompt records are gone; whatever came after stays buffered for the next flush.
    sender->failing_topics.clear();
    EXPECT_TRUE(co_await b.flush_all());
    std::size_t prompts = 0;
    for (const auto& s : sender->sent) prompts += s.topic == "claude.prompts";
    EXPECT_EQ(prompts, 0u);
    // The cost went out before the refusal and the task with the second flush; the refused prompt
    // is not counted as sent.
    EXPECT_EQ(sender->sent.size(), 2u);
    EXPECT_EQ(b.records_sent(), 2u);
  });
}

TEST(TopicBuffers, FlushIfDueWaitsForTheIntervalAndShutdownCloses) {
  auto sender = std::make_shared<RecordingSender>();
  run([&]() -> asio::awaitable<void> {
    TopicBuffers b(sender, 100, 3'600'000);
    EXPECT_TRUE(co_await b.push(cost()));
    // Not being due counts as success, with the record left in its buffer.
    EXPECT_TRUE(co_await b.flush_if_due());
    EXPECT_TRUE(sender->sent.empty());
    EXPECT_TRUE(co_await b.shutdown());
    EXPECT_EQ(sender->sent.size(), 1u);
    EXPECT_EQ(sender->closed, 1);
  });
  auto failing = std::make_shared<RecordingSender>();
  failing->failing_topics = {"claude.costs"};
  run([&]() -> asio::awaitable<void> {
    TopicBuffers b(failing, 100, 0);
    EXPECT_TRUE(co_await b.push(cost()));
    EXPECT_FALSE(co_await b.shutdown());
    // A failed final flush ends the shutdown before the sender is closed.
    EXPECT_EQ(failing->closed, 0);
  });
}
