/*
 * Exercises a keyed cache of shared values that are opened on demand. Callers of one key share a
 * single open, a failure reaches the waiters but is not stored, and going over capacity evicts the
 * entry with the oldest stamp. Openers built by opens count their runs through an atomic, and race
 * lines up threads on one key, so a test can tell a shared open from a repeated one.
 */
#include "quarrix-extension/quarrix-client/src/cache/index_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace quarrix::client {
namespace {

using Cache = IndexCache<int>;

// The counter is held by pointer, so it must outlive the opener; null means runs are not counted.
Cache::Opener opens(int value, std::atomic<int>* calls = nullptr) {
  return [value, calls]() -> tl::expected<Cache::Value, std::string> {
    if (calls) ++*calls;
    return std::make_shared<const int>(value);
  };
}

// Starts `n` threads that call get_or_open at once; the opener waits until all of them have arrived.
template <typename Check>
void race(Cache& cache, int n, const Cache::Opener& opener, Check check) {
  std::atomic<int> arrived{0};
  // The thread that runs the opener has already counted itself, so the spin ends once the other n
  // - 1 threads have started. Captures are by reference, which holds because every thread is
  // joined before race returns.
  const Cache::Opener gated = [&]() {
    while (arrived.load() < n) std::this_thread::yield();
    // Give the last arrivals time to reach the slot's wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return opener();
  };
  std::vector<std::thread> threads;
  // Sized before any thread starts, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<Result<Cache::Value>> results(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ++arrived;
      results[static_cast<std::size_t>(i)] = cache.get_or_open("key", gated);
    });
  }
  for (auto& t : threads) t.join();
  check(results);
}

TEST(IndexCache, ConcurrentOpenersShareOneOpen) {
  Cache cache;
  std::atomic<int> calls{0};
  race(cache, 16, opens(7, &calls), [](const std::vector<Result<Cache::Value>>& results) {
    // Comparing addresses rather than values shows that the callers hold the same object, not
    // equal copies.
    std::set<const int*> distinct;
    for (const auto& r : results) {
      ASSERT_TRUE(r);
      distinct.insert(r->get());
    }
    EXPECT_EQ(distinct.size(), 1u);
  });
  EXPECT_EQ(calls.load(), 1);
  // A hit runs no opener.
  auto hit = cache.get_or_open("key", opens(8, &calls));
  ASSERT_TRUE(hit);
  EXPECT_EQ(**hit, 7);
  EXPECT_EQ(calls.load(), 1);
}

TEST(IndexCache, FailureIsSharedByWaitersAndNotCached) {
  Cache cache;
  std::atomic<int> calls{0};
  const Cache::Opener failing = [&]() -> tl::expected<Cache::Value, std::string> {
    // Every run would produce a new number, so all eight results reading #1 proves they came from
    // one run.
    return tl::unexpected<std::string>("broken bundle #" + std::to_string(++calls));
  };
  race(cache, 8, failing, [](const std::vector<Result<Cache::Value>>& results) {
    for (const auto& r : results) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), QuarrixErrorKind::InvalidArgument);
      EXPECT_EQ(r.error().message(), "index open failed: broken bundle #1");
    }
  });
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(cache.contains("key"));
  auto again = cache.get_or_open("key", opens(3, &calls));
  ASSERT_TRUE(again);
  // One failed run plus one successful run: the failure left nothing behind that could answer the
  // second call.
  EXPECT_EQ(calls.load(), 2);
}

// The exception reaches the caller itself instead of becoming an error result, and the key must
// stay usable afterwards.
TEST(IndexCache, ThrowingOpenerLeavesSlotEmptyForTheNextCaller) {
  Cache cache;
  EXPECT_THROW(cache.get_or_open("key", []() -> tl::expected<Cache::Value, std::string> {
    throw std::runtime_error("fault");
  }),
               std::runtime_error);
  auto next = cache.get_or_open("key", opens(5));
  ASSERT_TRUE(next);
  EXPECT_EQ(**next, 5);
}

TEST(IndexCache, EvictsOldestOpenedEntry) {
  Cache cache(2);
  ASSERT_TRUE(cache.get_or_open("a", opens(1)));
  ASSERT_TRUE(cache.get_or_open("b", opens(2)));
  // This is a hit, so the opener for 0 does not run and the value stays 1; only the stamp changes,
  // which makes b the victim when c arrives.
  auto a = cache.get_or_open("a", opens(0));  // a is now newer than b
  ASSERT_TRUE(a);
  ASSERT_TRUE(cache.get_or_open("c", opens(3)));
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_TRUE(cache.contains("c"));
  EXPECT_EQ(cache.size(), 2u);
  // An evicted value stays valid for its holders.
  cache.remove_key("a");
  EXPECT_EQ(**a, 1);
}

TEST(IndexCache, NeverEvictsAnEntryStillOpening) {
  Cache cache(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Set from inside the opener, so once it is true the slow entry is in the cache and older than a
  // and b.
  std::atomic<bool> opening{false};
  std::thread slow([&] {
    auto r = cache.get_or_open("slow", [&]() -> tl::expected<Cache::Value, std::string> {
      opening = true;
      released.wait();
      return std::make_shared<const int>(9);
    });
    EXPECT_TRUE(r);
  });
  while (!opening) std::this_thread::yield();
  // "slow" has the oldest stamp but is still opening, so "a" goes.
  ASSERT_TRUE(cache.get_or_open("a", opens(1)));
  // Now slow, a and b exceed the capacity of 2, and a is the oldest entry that has finished
  // opening.
  ASSERT_TRUE(cache.get_or_open("b", opens(2)));
  EXPECT_TRUE(cache.contains("slow"));
  EXPECT_FALSE(cache.contains("a"));
  EXPECT_TRUE(cache.contains("b"));
  // Must come before the join, because the slow thread is blocked on this promise.
  release.set_value();
  slow.join();
  EXPECT_TRUE(cache.contains("slow"));
}

TEST(IndexCache, RemoveLocationTakesCredentialedVariants) {
  Cache cache;
  const std::string loc = "s3://bucket/idx.bundle";
  S3ClientOptions one{plat::SecretString("id"), plat::SecretString("one"), {}, "r", {}, {}, {}};
  S3ClientOptions two{plat::SecretString("id"), plat::SecretString("two"), {}, "r", {}, {}, {}};
  // The fourth key begins with the same text as the location but is another object, so prefix
  // matching alone would remove too much.
  for (const auto& key : {*index_cache_key(loc, std::nullopt), *index_cache_key(loc, one),
                          *index_cache_key(loc, two), std::string("s3://bucket/idx.bundle2")}) {
    ASSERT_TRUE(cache.get_or_open(key, opens(1)));
  }
  EXPECT_EQ(cache.size(), 4u);  // no, some and other-secret options are three entries
  EXPECT_EQ(cache.remove_location(loc), 3u);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains("s3://bucket/idx.bundle2"));
  EXPECT_TRUE(cache.remove_key("s3://bucket/idx.bundle2"));
  EXPECT_FALSE(cache.remove_key("s3://bucket/idx.bundle2"));
  ASSERT_TRUE(cache.get_or_open("x", opens(1)));
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace quarrix::client
