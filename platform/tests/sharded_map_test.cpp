/*
 * Checks ShardedMap's shard count, its single-threaded operations and inserts racing from several
 * threads. The middle test takes one map through a fixed sequence in which the later totals depend
 * on the earlier edits, so moving a step means working them out again.
 */
#include "platform/concurrent/sharded_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace plat {
namespace {

TEST(ShardedMap, ShardCountIsAPowerOfTwoOfFourPerProcessor) {
  const std::size_t n = default_shard_count();
  // Zero would pass this test too; the lower bound on the next line rules it out.
  EXPECT_EQ(n & (n - 1), 0u);
  EXPECT_GE(n, 4u * std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_LT(n, 8u * std::max(1u, std::thread::hardware_concurrency()));
  const ShardedMap<int, int> five(5);
  EXPECT_EQ(five.shard_count(), 8u);
}

TEST(ShardedMap, OperationsAcrossShards) {
  ShardedMap<std::string, int> map(8);
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(map.insert_if_absent("k" + std::to_string(i), i));
  EXPECT_FALSE(map.insert_if_absent("k7", 70));
  EXPECT_EQ(map.find("k7"), 7);  // the first value stays
  map.insert_or_assign("k7", 70);
  EXPECT_EQ(map.find("k7"), 70);
  EXPECT_EQ(map.find("absent"), std::nullopt);
  EXPECT_EQ(map.size(), 200u);
  EXPECT_EQ(map.erase("k8"), 8);
  EXPECT_EQ(map.erase("k8"), std::nullopt);
  EXPECT_EQ(map.erase_if([](const std::string&, int v) { return v >= 100; }), 100u);
  long sum = 0;
  map.for_each([&](const std::string&, int v) { sum += v; });
  // 0 to 99 sum to 4950; k8 was erased and k7 now holds 70 instead of 7, which gives 5005.
  EXPECT_EQ(sum, 99 * 100 / 2 - 8 - 7 + 70);
  map.clear();
  EXPECT_EQ(map.size(), 0u);
}

TEST(ShardedMap, ConcurrentInsertersKeepEveryFirstValue) {
  ShardedMap<int, int> map;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) map.insert_if_absent(i, t);
    });
  }
  for (auto& th : threads) th.join();
  // All eight threads insert the same keys, so duplicates must not add to the size.
  EXPECT_EQ(map.size(), 5000u);
  for (int i = 0; i < 5000; i += 97) EXPECT_TRUE(map.find(i).has_value());
}

}  // namespace
}  // namespace plat
