/*
 * Compares what a reopened table answers with a plain sorted list of the same keys. The main test
 * writes random keys, then checks lookups by key and by ordinal, batches of ordinals and range
 * streams against simple models; it runs over several sizes, both format versions and tables with
 * and without ranges. The remaining tests fix cases that random keys may miss: an empty table,
 * keys that fall between two blocks, and an index of more than 128 blocks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "sstable_test_util.hpp"

namespace quarrix::sstable {
namespace {

using fixtures::ByteVec;
using fixtures::key_of;

std::string text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// What the key lookup answers: the ordinal when found; otherwise that of the first greater key, or
// all ones past the last block's last key (a version 3 table of one block has no index: its block
// takes every key).
TermOrdinal expected_ord(const std::vector<std::string>& sorted, const std::string& key, bool past_is_none) {
  // std::string compares characters as unsigned bytes, the order the table uses, so lower_bound
  // finds the same position. With keys b and d, a lookup of c gives {false, 1}, and e gives 2 or
  // all ones.
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), key);
  const auto ordinal = static_cast<std::uint64_t>(it - sorted.begin());
  if (it == sorted.end()) return {false, past_is_none ? ~std::uint64_t{0} : ordinal};
  return {*it == key, ordinal};
}

// An unbounded side matches neither of its two checks and so lets the key pass.
bool in_bounds(const std::string& key, const Bound& lower, const Bound& upper) {
  const std::string lo(lower.key.begin(), lower.key.end()), hi(upper.key.begin(), upper.key.end());
  if (lower.kind == Bound::Kind::Included && key < lo) return false;
  if (lower.kind == Bound::Kind::Excluded && key <= lo) return false;
  if (upper.kind == Bound::Kind::Included && key > hi) return false;
  if (upper.kind == Bound::Kind::Excluded && key >= hi) return false;
  return true;
}

// The sample must not be empty. Two bounds drawn this way may be crossed, and the stream must then
// yield nothing.
Bound random_bound(std::mt19937& rng, const std::vector<std::string>& sample) {
  const std::string& key = sample[rng() % sample.size()];
  switch (rng() % 3) {
    case 0: return Bound::included(key);
    case 1: return Bound::excluded(key);
    default: return Bound::unbounded();
  }
}

struct TableCase {
  std::size_t num_keys;
  ValueKind kind;
  std::uint32_t version;
};

class SSTableRoundTrip : public ::testing::TestWithParam<TableCase> {};

TEST_P(SSTableRoundTrip, AgreesWithAStdMap) {
  const TableCase param = GetParam();
  // The seed leaves out the value kind, so tables with and without ranges of one size and version
  // get the same keys.
  std::mt19937 rng(static_cast<unsigned>(param.num_keys * 10 + param.version));
  const auto keys = fixtures::random_keys(rng, param.num_keys, 24);
  const ByteVec table = fixtures::write_table(keys, param.kind, param.version);
  auto opened = fixtures::open_table(table, param.kind);
  ASSERT_TRUE(opened) << opened.error().text();
  const SSTableDictionary& dict = **opened;
  ASSERT_EQ(dict.num_terms(), keys.size());
  // Whether a second block exists decides what version 3 answers for a key past the end.
  const bool several_blocks = dict.index().block(1).has_value();
  if (param.num_keys >= 8000) {
    EXPECT_TRUE(several_blocks);
  }

  std::vector<std::string> sorted;
  for (const auto& entry : keys) sorted.push_back(entry.first);
  std::vector<std::string> sample;  // stored keys and near misses
  std::uint64_t ordinal = 0;
  ByteVec buffer;
  for (const auto& [key, range] : keys) {
    ASSERT_EQ(*dict.term_ord(key_of(key)), (TermOrdinal{true, ordinal})) << key;
    ASSERT_TRUE(*dict.ord_to_term(ordinal, buffer));
    ASSERT_EQ(text(buffer), key);
    sample.push_back(key);
    sample.push_back(key + "b");
    // The last byte is replaced, which may land before or after the key or on another stored one;
    // an empty key has no byte to replace.
    if (!key.empty()) sample.push_back(key.substr(0, key.size() - 1) + "c");
    ++ordinal;
  }
  // An ordinal past the end is a plain false, not an error.
  EXPECT_FALSE(*dict.ord_to_term(keys.size(), buffer));

  // Many ordinals at once agree with lookups one by one: every ordinal, a scattered sorted sample
  // with repeats and ordinals past the end, and an unsorted one.
  std::vector<std::uint64_t> all(keys.size() + 2);
  // Runs to keys.size() + 1, so the last two ordinals lie past the end.
  std::iota(all.begin(), all.end(), 0);
  std::vector<std::uint64_t> scattered;
  for (std::uint64_t o = 0; o < keys.size() + 3; o += 1 + rng() % 97) {
    scattered.push_back(o);
    if (rng() % 5 == 0) scattered.push_back(o);
  }
  scattered.push_back(~std::uint64_t{0});
  std::vector<std::uint64_t> shuffled = scattered;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  for (const auto* ordinals : {&all, &scattered, &shuffled}) {
    const auto batch = fixtures::lookups_in_one_pass(dict, *ordinals);
    EXPECT_EQ(batch.error, "");
    ASSERT_EQ(batch, fixtures::lookups_one_by_one(dict, *ordinals));
  }
  sample.push_back(std::string(30, '\xff'));
  // Past the last key, version 2 tables and version 3 tables of several blocks give all ones, and
  // a single version 3 block gives the number of keys.
  for (const auto& probe : sample) ASSERT_EQ(*dict.term_ord(key_of(probe)), expected_ord(sorted, probe, several_blocks || param.version == 2)) << probe;

  for (int round = 0; round < 60; ++round) {
    const Bound lower = random_bound(rng, sample), upper = random_bound(rng, sample);
    const std::optional<std::uint64_t> limit = round % 3 == 0 ? std::optional<std::uint64_t>(rng() % 50) : std::nullopt;
    auto streamer = dict.stream_range(lower, upper, limit);
    ASSERT_TRUE(streamer) << streamer.error().text() << " lower " << int(lower.kind) << " upper " << int(upper.kind)
                          << " limit " << limit.value_or(999);
    std::vector<std::string> expected;
    for (const auto& [key, range] : keys) {
      if (in_bounds(key, lower, upper)) expected.push_back(key);
    }
    std::vector<std::string> got;
    while (true) {
      auto more = streamer->advance();
      ASSERT_TRUE(more);
      if (!*more) break;
      const std::string key = text(streamer->key());
      // The stream reports ordinals within the whole table, not counted from the lower bound.
      ASSERT_EQ(streamer->term_ord(), expected_ord(sorted, key, false).ordinal) << key;
      if (param.kind == ValueKind::Range) {
        ASSERT_EQ(streamer->value(), keys.at(key));
      }
      got.push_back(key);
    }
    if (limit) {
      // A limit may cut the stream, but never within its first `limit` keys.
      ASSERT_LE(got.size(), expected.size());
      ASSERT_GE(got.size(), std::min<std::size_t>(*limit, expected.size()));
      // With a limit of 10 and 300 matching keys, 10 to 300 keys are accepted; cutting the model
      // to that length checks that they are the first ones.
      expected.resize(got.size());
    }
    ASSERT_EQ(got, expected) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, SSTableRoundTrip,
                         ::testing::Values(TableCase{1, ValueKind::None, 3}, TableCase{300, ValueKind::Range, 3},
                                           TableCase{8000, ValueKind::None, 3}, TableCase{8000, ValueKind::Range, 3},
                                           TableCase{8000, ValueKind::None, 2}, TableCase{8000, ValueKind::Range, 2},
                                           TableCase{300, ValueKind::None, 2}));

TEST(SSTableDictionary, EmptyTable) {
  auto dict = fixtures::open_table(fixtures::write_keys({}));
  ASSERT_TRUE(dict);
  EXPECT_EQ((*dict)->num_terms(), 0u);
  // With no keys, a lookup gives ordinal 0 and not all ones.
  EXPECT_EQ(*(*dict)->term_ord("anything"), (TermOrdinal{false, 0}));
  ByteVec buffer;
  EXPECT_FALSE(*(*dict)->ord_to_term(0, buffer));
  EXPECT_EQ(fixtures::lookups_in_one_pass(**dict, {0, 0, 1}).keys, (std::vector<std::optional<std::string>>(3)));
  auto streamer = (*dict)->stream_range(Bound::unbounded(), Bound::unbounded());
  EXPECT_FALSE(*streamer->advance());
}

TEST(SSTableDictionary, KeysBetweenBlocksAndVersion2AgreeWithVersion3) {
  std::vector<std::string> keys;
  // Even numbers of one width, so byte order is numeric order and the odd numbers fall between
  // stored keys.
  for (int i = 0; i < 5000; ++i) keys.push_back("k" + std::to_string(1000000 + 2 * i));
  const ByteVec v3 = fixtures::write_keys(keys, 3), v2 = fixtures::write_keys(keys, 2);
  auto d3 = fixtures::open_table(v3), d2 = fixtures::open_table(v2);
  ASSERT_TRUE(d3 && d2);
  // A key between the last key of block 0 and the first key of block 1: the next block's first ordinal.
  const auto block1 = (*d3)->index().block(1);
  ASSERT_TRUE(block1);
  ByteVec first;
  ASSERT_TRUE(*(*d3)->ord_to_term(block1->first_ordinal, first));
  std::string between = text(first);
  // The last digit is even, so one less lies between two stored keys: 4 becomes 3, and 0 becomes
  // /, which still sorts below 0 and leaves the key above the previous one.
  between.back() = static_cast<char>(between.back() - 1);
  EXPECT_EQ(*(*d3)->term_ord(between), (TermOrdinal{false, block1->first_ordinal}));
  // The last two probes lie past the final key k1009998 and must get the same answer in both
  // versions.
  for (const auto* probe : {"k", "k1000000", "k1000001", "k1003333", "k1009998", "k1009999", "z"}) {
    EXPECT_EQ(*(*d3)->term_ord(probe), *(*d2)->term_ord(probe)) << probe;
  }
}

TEST(SSTableDictionary, IndexSpanningSeveralAddressGroups) {
  // Over 128 blocks: the block addresses take two groups.
  std::vector<std::string> keys;
  for (int i = 0; i < 150000; ++i) keys.push_back("doc/" + std::to_string(10000000 + i * 37) + "/" + std::to_string(i % 97));
  std::sort(keys.begin(), keys.end());
  auto dict = fixtures::open_table(fixtures::write_keys(keys));
  ASSERT_TRUE(dict);
  // Blocks count from 0, so block 129 belongs to the second group of 128.
  ASSERT_TRUE((*dict)->index().block(129).has_value());
  ByteVec buffer;
  for (std::size_t i = 0; i < keys.size(); i += 307) {
    ASSERT_EQ(*(*dict)->term_ord(keys[i]), (TermOrdinal{true, i})) << keys[i];
    ASSERT_TRUE(*(*dict)->ord_to_term(i, buffer));
    ASSERT_EQ(text(buffer), keys[i]);
  }
  // Excluding 40000 and including 40003 leaves exactly three keys.
  auto streamer = (*dict)->stream_range(Bound::excluded(keys[40000]), Bound::included(keys[40003]));
  ASSERT_TRUE(streamer);
  for (std::size_t i = 40001; i <= 40003; ++i) {
    ASSERT_TRUE(*streamer->advance());
    EXPECT_EQ(text(streamer->key()), keys[i]);
    EXPECT_EQ(streamer->term_ord(), i);
  }
  EXPECT_FALSE(*streamer->advance());
}

}  // namespace
}  // namespace quarrix::sstable
