// The per-index tasks: results in index order whatever the finishing order, bounded threads (the
// calling one among them), exceptions turned into errors (only with two or more tasks).
#include "quarrix-extension/quarrix-client/src/multi_index/index_tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>

namespace quarrix::client {
namespace {

TEST(IndexTasks, ResultsInIndexOrderOnBoundedThreads) {
  // Guards `threads`, which tasks on several threads fill at the same time.
  std::mutex lock;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0}, most{0};
  auto results = run_index_tasks<int>(
      12,
      [&](std::size_t i) -> Result<int> {
        {
          std::lock_guard guard(lock);
          threads.insert(std::this_thread::get_id());
        }
        const int now = ++running;
        int seen = most.load();
        // Raises `most` to `now` unless it is already as high. A failed exchange loads the current
        // value into `seen`: if another task has stored 3 while this one holds 2, the loop ends
        // without lowering it.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Early tasks finish last.
        std::this_thread::sleep_for(std::chrono::milliseconds(12 - static_cast<int>(i)));
        --running;
        // Two failures in the middle show that an error stays in its own slot and does not keep
        // later tasks from giving results.
        if (i == 4 || i == 9) return fail(QuarrixError::invalid_argument("bad " + std::to_string(i)));
        return static_cast<int>(i) * 10;
      },
      3);
  ASSERT_EQ(results.size(), 12U);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i == 4 || i == 9) {
      ASSERT_FALSE(results[i]);
      EXPECT_EQ(results[i].error().message(), "bad " + std::to_string(i));
    } else {
      ASSERT_TRUE(results[i]);
      EXPECT_EQ(*results[i], static_cast<int>(i) * 10);
    }
  }
  // These are upper bounds only, because scheduling may let fewer threads do all the work.
  EXPECT_LE(most.load(), 3);
  EXPECT_LE(threads.size(), 3U);
}

TEST(IndexTasks, ExceptionsBecomeErrorsWithTheirText) {
  auto results = run_index_tasks<int>(3, [](std::size_t i) -> Result<int> {
    if (i == 1) throw std::runtime_error("segment file vanished");
    // An int is not a std::exception and has no text, so its slot gets the fixed words "unknown
    // panic".
    if (i == 2) throw 7;
    return 1;
  });
  ASSERT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().kind(), QuarrixErrorKind::InternalError);
  EXPECT_EQ(results[1].error().message(), "panic while opening quarrix bundle in parallel: segment file vanished");
  ASSERT_FALSE(results[2]);
  EXPECT_EQ(results[2].error().message(), "panic while opening quarrix bundle in parallel: unknown panic");
}

TEST(IndexTasks, ManyCallersAtOnce) {
  // Callers outnumber the helpers; each still gets all of its own results.
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 12; ++c) {
    // `c` is captured by value because the loop goes on changing it while the threads run.
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round) {
        // The values show whose they are: caller 3 expects 300 to 304, so a result delivered to
        // another caller is counted as wrong.
        auto results = run_index_tasks<int>(5, [&](std::size_t i) -> Result<int> { return c * 100 + static_cast<int>(i); });
        for (std::size_t i = 0; i < results.size(); ++i) {
          if (!results[i] || *results[i] != c * 100 + static_cast<int>(i)) ++wrong;
        }
      }
    });
  }
  // Joining must come before `wrong` is read, and destroying a thread that is still joinable would
  // end the program.
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(IndexTasks, OneTaskRunsInlineUnconverted) {
  std::thread::id ran_on;
  auto results = run_index_tasks<int>(1, [&](std::size_t) -> Result<int> {
    ran_on = std::this_thread::get_id();
    return 5;
  });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(*results.at(0), 5);
  // With a single task the exception reaches the caller as it was thrown, so callers must be ready
  // for both forms of failure.
  EXPECT_THROW(run_index_tasks<int>(1, [](std::size_t) -> Result<int> { throw std::runtime_error("x"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace quarrix::client
