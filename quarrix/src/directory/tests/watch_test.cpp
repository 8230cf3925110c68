/*
 * Tests the callback list on its own and then through a RAM directory's watch. Broadcasts run on
 * another thread, so the list tests wait on the returned result before looking at what the
 * callbacks recorded. The directory test has no such result to wait on and polls a counter
 * instead.
 */
#include "quarrix/src/directory/watch_callback_list.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "quarrix/common/thread_name.hpp"
#include "quarrix/src/directory/ram_directory.hpp"

namespace quarrix {
namespace {

using namespace std::chrono_literals;

// Records the order of calls; safe to call from callback threads.
struct CallLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  // The name is copied into the callback but the log is held by pointer, so the log must outlive
  // every broadcast that uses it.
  WatchCallbackFn recorder(std::string name) {
    return [this, name] {
      std::lock_guard lock(mutex);
      calls.push_back(name);
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

TEST(WatchCallbackList, ReleasedRegistrationIsPrunedAndOrderFollowsSwapRemoval) {
  WatchCallbackList list;
  CallLog log;
  auto a = std::make_unique<WatchRegistration>(list.subscribe(log.recorder("A")));
  auto b = list.subscribe(log.recorder("B"));
  auto c = list.subscribe(log.recorder("C"));
  a.reset();
  ASSERT_TRUE(list.broadcast().wait());
  // With A ended, pruning moves the last entry into its place: A, B, C becomes C, B, and the calls
  // follow that order.
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"C", "B"}));
  EXPECT_EQ(list.entry_count(), 2u);
}

TEST(WatchCallbackList, EmptyBroadcastCompletesAtOnce) {
  WatchCallbackList list;
  EXPECT_TRUE(list.broadcast().wait());
  { auto gone = list.subscribe([] {}); }
  // The registration ended with its block, so this broadcast finds no live callback, completes at
  // once and prunes the entry, leaving a count of 0.
  EXPECT_TRUE(list.broadcast().wait());
  EXPECT_EQ(list.entry_count(), 0u);
}

TEST(WatchCallbackList, ThrowingCallbackGivesSystemErrorAndStaysRegistered) {
  WatchCallbackList list;
  int calls = 0;
  auto r = list.subscribe([&] {
    ++calls;
    throw std::runtime_error("boom");
  });
  // The second round shows that a throw ends only that broadcast and does not remove the callback.
  for (int round = 1; round <= 2; ++round) {
    auto result = list.broadcast().wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "System error.'One of the callback panicked.'");
    EXPECT_EQ(calls, round);
  }
}

TEST(WatchCallbackList, CallbacksRunOnWatchCallbacksThread) {
  WatchCallbackList list;
  std::string name;
  std::thread::id id;
  auto r = list.subscribe([&] {
    name = current_thread_name();
    id = std::this_thread::get_id();
  });
  ASSERT_TRUE(list.broadcast().wait());
  EXPECT_EQ(name, "watch-callbacks");
  EXPECT_NE(id, std::this_thread::get_id());
}

TEST(WatchCallbackList, RegistrationReleasedDuringBroadcastIsStillCalled) {
  WatchCallbackList list;
  std::atomic<int> second_calls{0};
  // Created empty first so that the first callback can refer to it, then filled after that
  // callback is subscribed. This order makes the releasing callback run before the released one.
  auto second = std::make_unique<WatchRegistration>();
  auto first = list.subscribe([&] { second.reset(); });
  *second = list.subscribe([&] { ++second_calls; });
  ASSERT_TRUE(list.broadcast().wait());
  // The broadcast took its own reference to each callback before starting, so a release in the
  // middle takes effect only from the next broadcast.
  EXPECT_EQ(second_calls.load(), 1);
}

TEST(RamDirectoryWatch, OnlyMetaJsonFiresCallbacks) {
  RamDirectory dir;
  std::atomic<int> calls{0};
  auto r = dir.watch([&] { ++calls; });
  ASSERT_TRUE(r);
  // Only the full path "meta.json" counts; the same file name in a subfolder does not.
  ASSERT_TRUE(dir.atomic_write("sub/meta.json", as_bytes_of("{}")));
  ASSERT_TRUE(dir.atomic_write("other.json", as_bytes_of("{}")));
  ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes_of("{}")));
  for (int i = 0; i < 200 && calls.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  // The loop stops at the first call; this extra wait gives a surplus call from the other two
  // writes time to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace quarrix
