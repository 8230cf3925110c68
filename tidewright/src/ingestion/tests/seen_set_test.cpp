/*
 * Checks a bounded set of key pairs: how it makes room when full, that the two parts of a pair
 * stay distinct, and how keys are forgotten by the file they were inserted for.
 */
#include <gtest/gtest.h>

#include "tidewright/src/ingestion/seen_set.hpp"

using tw::SeenSet;

TEST(SeenSet, DropsTheOlderHalfWhenFull) {
  auto s = SeenSet::with_limit(4);
  EXPECT_FALSE(s.contains("a", ""));
  for (const char* k : {"a", "b", "c", "d"}) s.insert(k, "x");
  s.insert("a", "x");  // already there: nothing dropped, keeps its place
  EXPECT_EQ(s.size(), 4u);
  // The set is full, so a and b, the older two, go before e is added: 4 - 2 + 1 = 3.
  s.insert("e", "x");
  EXPECT_EQ(s.size(), 3u);
  EXPECT_FALSE(s.contains("a", "x"));
  EXPECT_FALSE(s.contains("b", "x"));
  EXPECT_TRUE(s.contains("c", "x") && s.contains("d", "x") && s.contains("e", "x"));
}

TEST(SeenSet, PairsAreComparedAsPairs) {
  auto s = SeenSet::with_limit(10);
  s.insert("a", "bc");
  EXPECT_TRUE(s.contains("a", "bc"));
  // Joined without a boundary, both pairs would read "abc" and be taken for one.
  EXPECT_FALSE(s.contains("ab", "c"));
}

TEST(SeenSet, TinyLimitsStayWithinTheirBound) {
  auto zero = SeenSet::with_limit(0);
  zero.insert("a", "b");
  EXPECT_EQ(zero.size(), 0u);
  // Half of 1 rounds down to 0, yet the older pair must still make room for the newer.
  auto one = SeenSet::with_limit(1);
  one.insert("a", "1");
  one.insert("b", "2");
  EXPECT_EQ(one.size(), 1u);
  EXPECT_TRUE(one.contains("b", "2"));
}

TEST(SeenSet, WatcherLimitSwingsBetweenHalfAndFull) {
  auto s = SeenSet::with_limit(100000);
  for (int i = 0; i < 100000; ++i) s.insert(std::to_string(i), "k");
  EXPECT_EQ(s.size(), 100000u);
  s.insert("new", "k");
  // Keys 0 to 49999 go, then the new one is added: 100000 - 50000 + 1.
  EXPECT_EQ(s.size(), 50001u);
  EXPECT_FALSE(s.contains("49999", "k"));
  EXPECT_TRUE(s.contains("50000", "k"));
}

TEST(SeenSet, ForgottenFilesKeysCountAgainOnlyForThemselves) {
  auto s = SeenSet::with_limit(10);
  s.insert("s", "1", "a.jsonl");
  s.insert("s", "2", "b.jsonl");
  s.forget("a.jsonl");
  EXPECT_FALSE(s.contains("s", "1"));  // the replaced file's key
  EXPECT_TRUE(s.contains("s", "2"));   // another file's stays
  s.forget("never-seen.jsonl");         // nothing to forget
  s.insert("s", "1", "a.jsonl");        // read again from the new file
  EXPECT_TRUE(s.contains("s", "1"));
  s.insert("s", "2", "a.jsonl");        // held for b: stays b's
  s.forget("a.jsonl");
  EXPECT_FALSE(s.contains("s", "1"));
  EXPECT_TRUE(s.contains("s", "2"));
}
