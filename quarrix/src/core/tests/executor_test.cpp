// The executor: results in input order, which inputs run when something fails, and thread names.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "quarrix/src/core/executor.hpp"
#include "quarrix/common/thread_name.hpp"

namespace quarrix {
namespace {

Executor pooled(std::size_t n, const std::string& prefix = "quarrix-test-") {
  auto e = Executor::pooled(n, prefix);
  // EXPECT is used because the ASSERT macros need a function that returns void.
  EXPECT_TRUE(e.has_value());
  return std::move(*e);
}

TEST(Executor, ResultsComeInInputOrderWhateverOrderTasksFinish) {
  for (const Executor& executor : {Executor::single_thread(), pooled(2)}) {
    // With two workers, "a" sleeps 30 ms while the other worker finishes "b" and then "c", so
    // results tend to arrive as b, c, a. The map has to put them back by position.
    auto out = executor.map(
        [](const std::string& s) -> Result<std::string> {
          // The later inputs finish first.
          std::this_thread::sleep_for(std::chrono::milliseconds(s == "a" ? 30 : s == "b" ? 15 : 0));
          return "f(" + s + ")";
        },
        std::vector<std::string>{"a", "b", "c"});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, (std::vector<std::string>{"f(a)", "f(b)", "f(c)"}));
  }
}

TEST(Executor, EmptyInputGivesEmptyOutput) {
  auto f = [](int x) -> Result<int> { return x; };
  EXPECT_EQ(Executor::single_thread().map(f, std::vector<int>{}).value(), std::vector<int>{});
  // The pooled map returns before it queues anything when there are no inputs.
  EXPECT_EQ(pooled(2).map(f, std::vector<int>{}).value(), std::vector<int>{});
}

TEST(Executor, SingleThreadStopsAtTheFirstError) {
  // A plain vector is enough, since the function runs on the calling thread.
  std::vector<int> seen;
  auto out = Executor::single_thread().map(
      [&](int x) -> Result<int> {
        seen.push_back(x);
        if (x == 2) return tl::unexpected(QuarrixError::invalid_argument("bad " + std::to_string(x)));
        return x;
      },
      std::vector<int>{1, 2, 3});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "bad 2");
  // The 3 is missing because the error for 2 ended the loop.
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(Executor, PooledProcessesEveryInputAndReturnsOneOfTheErrors) {
  std::atomic<int> calls{0};
  auto out = pooled(3).map(
      [&](int x) -> Result<int> {
        ++calls;
        if (x == 2 || x == 5) return tl::unexpected(QuarrixError::invalid_argument("bad " + std::to_string(x)));
        return x;
      },
      std::vector<int>{1, 2, 3, 4, 5, 6, 7});
  ASSERT_FALSE(out.has_value());
  // Inputs 2 and 5 may fail on different workers, so either error can arrive first.
  EXPECT_TRUE(out.error().message() == "bad 2" || out.error().message() == "bad 5") << out.error().message();
  // The count is final here: the map returns only after all seven tasks have ended, failed ones
  // included.
  EXPECT_EQ(calls.load(), 7);
}

TEST(Executor, PooledTaskWithoutResultIsAnInternalError) {
  auto out = pooled(2).map(
      [](int x) -> Result<int> {
        // The pool swallows the exception, so input 1 leaves no arrival. Two of three results are
        // placed, and the map reports the gap.
        if (x == 1) throw std::runtime_error("fault");
        return x;
      },
      std::vector<int>{0, 1, 2});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), QuarrixErrorKind::InternalError);
  EXPECT_EQ(out.error().message(), "One of the mapped execution failed.");
}

TEST(Executor, PooledThreadsAreNamedByPrefixAndIndex) {
  const Executor executor = pooled(3, "quarrix-warm-");
  // Each task waits for the other two, so all three threads take part.
  std::latch all_running(3);
  auto names = executor.map(
      [&](int) -> Result<std::string> {
        // Without this wait one fast worker could take several inputs and a name would be missing.
        // The latch count has to match both the threads and the inputs, or the tasks would block
        // forever.
        all_running.arrive_and_wait();
        return current_thread_name();
      },
      std::vector<int>{0, 1, 2});
  ASSERT_TRUE(names.has_value());
  // Compared as a set because any worker may take any input.
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()),
            (std::set<std::string>{"quarrix-warm-0", "quarrix-warm-1", "quarrix-warm-2"}));
}

TEST(Executor, APoolNeedsAThreadAndATaskMayUseItsOwnPool) {
  auto none = Executor::pooled(0, "x-");
  ASSERT_FALSE(none.has_value());
  // The executor reports each pool creation failure as SystemError, even this one, which the pool
  // itself classes as invalid input.
  EXPECT_EQ(none.error().kind(), QuarrixErrorKind::SystemError);

  const Executor one = pooled(1);
  auto out = one.map(
      [&](int x) -> Result<int> {
        // The only worker is busy with the outer task, so it must run the inner tasks itself while
        // it waits. The queue is first in, first out, so it starts the outer tasks for 2 and 3
        // before the inner tasks of 1.
        auto inner = one.map([](int y) -> Result<int> { return y * 10; }, std::vector<int>{x, x + 1});
        if (!inner) return tl::unexpected(inner.error());
        return (*inner)[0] + (*inner)[1];
      },
      std::vector<int>{1, 2, 3});
  ASSERT_TRUE(out.has_value());
  // Input 1 gives 10 + 20, input 2 gives 20 + 30 and input 3 gives 30 + 40.
  EXPECT_EQ(*out, (std::vector<int>{30, 50, 70}));
}

}  // namespace
}  // namespace quarrix
