// The coroutine mutex and the cross-thread hand-off the writer is built on, on a runtime with
// several threads.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/async/async_mutex.hpp"
#include "platform/async/handoff.hpp"
#include "tidewright/src/ingestion/flight/tests/run_on_pool.hpp"

namespace {

using namespace std::chrono_literals;

using tw::testing::run_on_pool;

// Fifty coroutines compete for one mutex and suspend while holding it. An overlap would raise
// max_inside above 1, and a lost increment would leave total short of 50.
TEST(AsyncMutex, ExcludesAcrossThreadsAndKeepsTheRuntimeAlive) {
  plat::AsyncMutex mutex;
  int inside = 0;
  int max_inside = 0;
  int total = 0;
  run_on_pool([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Atomic because the outer coroutine polls it without taking the mutex; the plain counters are
    // changed only under the guard.
    std::atomic<int> finished{0};
    for (int i = 0; i < 50; ++i) {
      asio::co_spawn(
          executor,
          [&]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            max_inside = std::max(max_inside, ++inside);
            // Suspending with the guard held frees the thread for other coroutines, which gives a
            // faulty lock a real chance to let one in.
            asio::steady_timer pause(co_await asio::this_coro::executor, 100us);
            co_await pause.async_wait(asio::use_awaitable);
            ++total;
            --inside;
            ++finished;
          },
          asio::detached);
    }
    // The spawned coroutines refer to `finished` in this coroutine's frame, so it must not return
    // before they have counted themselves.
    while (finished < 50) {
      asio::steady_timer tick(executor, 1ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
  });
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 50);
}

// Covers both orders: a value set before the wait begins, and one set by a plain thread while the
// coroutine is suspended.
TEST(Handoff, DeliversFromAnotherThreadBeforeOrWhileWaiting) {
  run_on_pool([]() -> asio::awaitable<void> {
    auto early = plat::Handoff<int>::create();
    early->set(1);
    early->set(2);  // the first value wins
    EXPECT_EQ(co_await early->wait(), 1);

    // Only the setting thread is left to keep the runtime going while the coroutine waits.
    auto late = plat::Handoff<std::string>::create();
    // Captures the pointer by value, so the thread holds its own reference to the hand-off.
    std::thread setter([late] {
      std::this_thread::sleep_for(20ms);
      late->set("from a thread");
    });
    // The ten seconds only bound a hang; the value is due after about 20 ms.
    auto value = co_await late->wait_until(std::chrono::steady_clock::now() + 10s);
    // A std::thread destroyed while still joinable ends the process, so the join comes before the
    // scope closes.
    setter.join();
    EXPECT_EQ(value, std::optional<std::string>("from a thread"));
  });
}

TEST(Handoff, DeadlinePassesWhenNothingComes) {
  run_on_pool([]() -> asio::awaitable<void> {
    auto never = plat::Handoff<int>::create();
    const auto start = std::chrono::steady_clock::now();
    auto value = co_await never->wait_until(start + 30ms);
    EXPECT_FALSE(value);
    // Only the lower bound is checked, so a late wake-up on a busy machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    never->set(5);  // too late: nobody waits, nothing breaks
  });
}

}  // namespace
