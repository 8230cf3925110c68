// Building maps and sets and reading them back by exact lookup.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "platform/fst/tests/fst_test_support.hpp"
#include "platform/text/fnv1a.hpp"

namespace plat::fst {
namespace {

using testing::build_bytes;
using testing::build_map;
using testing::drain;

// Assembles eight bytes in little-endian order whatever the host's own order: byte i is shifted
// left by 8 * i, so 01 02 followed by six zeros reads as 0x0201, or 513. Nothing checks the range;
// the caller must know that offset + 8 lies within bytes.
uint64_t u64_at(const std::vector<uint8_t>& bytes, size_t offset) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t{bytes[offset + i]} << (8 * i);
  return v;
}

TEST(FstBuild, EmptyMapIsHeaderAndFooter) {
  const auto bytes = build_bytes({});
  // Fatal on purpose: the reads below index up to byte 31 without a bounds check.
  ASSERT_EQ(bytes.size(), kMinMapSize);
  EXPECT_EQ(u64_at(bytes, 0), 2u);   // format version
  EXPECT_EQ(u64_at(bytes, 8), 0u);   // map type
  EXPECT_EQ(u64_at(bytes, 16), 0u);  // key count
  EXPECT_EQ(u64_at(bytes, 24), 0u);  // root address

  auto map = Map::open(bytes);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->len(), 0u);
  // The star unwraps the Result, so a missing key is a successful lookup holding nullopt, not an
  // error.
  EXPECT_EQ(*map->get(""), std::nullopt);
  EXPECT_EQ(*map->get("a"), std::nullopt);
  EXPECT_TRUE(drain(map->range().into_stream()).empty());
  // A final root would mean that the empty key is present, and a stream considers the root's own
  // key first.
  EXPECT_FALSE(map->root().is_final());

  const Map defaulted;  // a default map is the empty map
  EXPECT_EQ(defaulted.len(), 0u);
  EXPECT_EQ(*defaulted.get(""), std::nullopt);
}

TEST(FstBuild, HeaderIsWrittenWhenTheBuilderStarts) {
  std::vector<uint8_t> bytes;
  VectorSink sink(bytes);
  auto builder = MapBuilder::create(sink);
  ASSERT_TRUE(builder);
  // No key has been inserted yet, so these bytes can come from create() alone. The exact size also
  // shows that nothing but the header has gone out.
  ASSERT_EQ(bytes.size(), kHeaderSize);
  EXPECT_EQ(u64_at(bytes, 0), kFormatVersion);
  EXPECT_EQ(u64_at(bytes, 8), kMapType);
}

TEST(FstBuild, OpensOverBytesKeptAliveByTheirOwner) {
  // Bytes in the middle of a larger shared buffer (as a sub-file of an index file).
  auto file = std::make_shared<std::vector<uint8_t>>(5, 0xee);
  // The five filler bytes in front give the map an odd start within the buffer, so its 64-bit
  // fields are not aligned and its addresses must count from the start of the view, not of the
  // buffer.
  const auto map_bytes = build_bytes({{"k1", 1}, {"k2", 2}});
  file->insert(file->end(), map_bytes.begin(), map_bytes.end());
  file->insert(file->end(), 7, 0xee);
  // Taken after both inserts, because an insert may reallocate the vector and leave an earlier
  // span dangling.
  std::span<const uint8_t> view(file->data() + 5, map_bytes.size());
  auto map = Map::open(view, file);
  ASSERT_TRUE(map);
  Stream stream = map->range().ge("k2").into_stream();
  // Drops the test's own reference. The stream was made before this point, so both it and the map
  // must still read through what they hold.
  file.reset();  // the map and its stream hold the buffer now
  EXPECT_EQ(*map->get("k1"), 1u);
  EXPECT_EQ(drain(std::move(stream)), (testing::Entries{{"k2", 2}}));
}

TEST(FstBuild, FooterHoldsKeyCountAndRoot) {
  const auto bytes = build_bytes({{"apple", 3}, {"apply", 4}, {"banana", 9}});
  ASSERT_GT(bytes.size(), kMinMapSize);
  EXPECT_EQ(u64_at(bytes, 0), 2u);
  EXPECT_EQ(u64_at(bytes, 8), 0u);
  // The footer is the last 16 bytes: the key count first, then the root address.
  EXPECT_EQ(u64_at(bytes, bytes.size() - 16), 3u);
  const uint64_t root = u64_at(bytes, bytes.size() - 8);
  // With keys present the root is a real node, so its address lies after the header and before the
  // footer.
  EXPECT_GE(root, kHeaderSize);
  EXPECT_LT(root, bytes.size() - kFooterSize);
}

TEST(FstBuild, SmallMapsRoundTrip) {
  const std::vector<std::map<std::string, uint64_t>> cases = {
      {{"", 7}},                                  // only the empty key: a root without transitions
      {{"", 0}},                                  // ... with value 0: still a root node, not address 0
      {{"", 5}, {"a", 1}, {"ab", 9}},             // keys that are prefixes of others
      {{"a", 0}, {"b", 0}, {"c", 0}},             // every output 0
      {{"x", UINT64_MAX}, {"y", 0}, {"z", UINT64_MAX - 1}},
      {{std::string("\0", 1), 1}, {std::string("\0\0", 2), 2}, {"\xff", 3}, {"\xff\xff", 4}},
      {{"stop", 1}, {"strop", 2}, {"top", 3}, {"trop", 4}},  // shared suffixes with different outputs
  };
  for (const auto& entries : cases) {
    auto map = build_map(entries);
    EXPECT_EQ(map.len(), entries.size());
    for (const auto& [key, value] : entries) {
      auto got = map.get(key);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, value) << key;
    }
    // std::string compares bytes as unsigned, so std::map order is the label order a stream walks
    // in, and "\xff" comes after the ASCII keys in both.
    EXPECT_EQ(drain(map.range().into_stream()), testing::Entries(entries.begin(), entries.end()));
    // Near misses: "sto" stops inside the path of "stop", "stops" runs one byte past it, and
    // "\xff\xff\xff" extends the longest key of its case.
    for (const char* absent : {"", "a", "abc", "s", "sto", "stops", "\xff\xff\xff"}) {
      // Some probes are real keys in some cases, such as "a" in the prefix case.
      if (entries.count(absent)) continue;
      EXPECT_EQ(*map.get(absent), std::nullopt) << absent;
    }
  }
}

TEST(FstBuild, RandomMapsMatchStdMap) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 40; ++round) {
    const bool small_values = round % 2 == 0;
    // Alternate full suffix sharing, a tiny registry and none: the bytes differ, the map must not.
    BuilderOptions options;
    // Rounds 0, 1 and 2 give 262144, 8 and 0 slots. As the value flag has period 2 and this has
    // period 3, six rounds in a row cover each pairing once.
    options.registry_slots = round % 3 == 0 ? (size_t{1} << 18) : round % 3 == 1 ? 8 : 0;
    const auto entries = testing::random_entries(rng, 1 + rng() % 600, 4 + rng() % 9, small_values);
    auto map = build_map(entries, options);
    ASSERT_EQ(map.len(), entries.size());
    for (const auto& [key, value] : entries) ASSERT_EQ(*map.get(key), value) << round;
    // Keys next to present ones: one byte more, one byte less, a changed last byte.
    for (const auto& [key, value] : entries) {
      // For the key "ab" the probes are "aba", "a" and "a\x01". The empty key has no last byte to
      // drop or change, so it gets "a", "q" and "\x01".
      for (std::string probe : {key + "a", key.empty() ? std::string("q") : key.substr(0, key.size() - 1),
                                key.empty() ? std::string("\x01") : key.substr(0, key.size() - 1) + "\x01"}) {
        // A probe may happen to be another key, so the expected answer comes from std::map rather
        // than being assumed absent.
        auto it = entries.find(probe);
        auto got = map.get(probe);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, it == entries.end() ? std::nullopt : std::optional<uint64_t>(it->second));
      }
    }
    EXPECT_EQ(drain(map.range().into_stream()), testing::Entries(entries.begin(), entries.end()));
  }
}

TEST(FstBuild, WideNodesAndLongKeys) {
  std::map<std::string, uint64_t> entries;
  for (int a = 0; a < 256; ++a) {
    // The second byte takes the six values 0, 51, 102, 153, 204 and 255, which makes 1536 two-byte
    // keys. The braces build a string of exactly two characters, zero bytes included.
    for (int b = 0; b < 256; b += 51) entries[std::string{static_cast<char>(a), static_cast<char>(b)}] = a * 1000 + b;
  }
  entries[std::string(5000, 'k')] = 77;  // a long chain of one-transition nodes
  // Makes the node after 5000 bytes both final and the source of a transition.
  entries[std::string(5000, 'k') + "z"] = 78;
  auto map = build_map(entries);
  // 256 is one more than a single byte can count, the widest a node can be. The long keys add no
  // label here, since 'k' is already a first byte.
  EXPECT_EQ(map.root().num_transitions(), 256u);
  for (const auto& [key, value] : entries) ASSERT_EQ(*map.get(key), value);
  // This path exists but ends on an inner node of the chain that is not final.
  EXPECT_EQ(*map.get(std::string(4999, 'k')), std::nullopt);
  EXPECT_EQ(drain(map.range().into_stream()), testing::Entries(entries.begin(), entries.end()));
}

TEST(FstBuild, SharedSuffixesAreWrittenOnce) {
  // 2000 keys that end in the same long suffix: with sharing the suffix is stored once.
  std::map<std::string, uint64_t> entries;
  const std::string suffix = "-a-rather-long-common-ending-shared-by-every-key";
  // The values differ from key to key, so the common ending can be stored once only if the outputs
  // that tell the keys apart sit before it.
  for (int i = 0; i < 2000; ++i) entries[std::to_string(100000 + i) + suffix] = i;
  BuilderOptions none;
  none.registry_slots = 0;
  const size_t shared = build_bytes(entries).size();
  const size_t unshared = build_bytes(entries, none).size();
  // Multiplying avoids the rounding that a division would bring.
  EXPECT_LT(shared * 10, unshared);
  // The limit is 16000 bytes, while the 48-byte suffix alone would take 96000 bytes of labels if
  // written 2000 times.
  EXPECT_LT(shared, 2000u * 8);  // a few bytes per key
}

TEST(FstBuild, SameKeysGiveTheSameBytesWhateverTheRegistryInternals) {
  // Which nodes are shared decides the bytes, and stored dictionaries are compared byte for byte:
  // the registry's buckets, their eviction order and its growth must keep these figures. Keys built
  // from a few common pieces share many suffixes; small registries evict and grow all the time.
  std::mt19937 rng(7);
  // The figures below hold for exactly these keys. Changing the pieces, their order, the seed or
  // the order of the draws changes the keys and so the hashes. The generator's sequence is fixed
  // by the C++ standard and reduced with %, so it does not vary between standard libraries as a
  // distribution could.
  const char* parts[] = {"in", "re", "ing", "ed", "s", "tion", "pre", "un", "able", "er", "a", "o"};
  std::map<std::string, uint64_t> entries;
  // Counts distinct keys: emplace does nothing for a repeat, so the loop may run more than 30000
  // times.
  while (entries.size() < 30000) {
    std::string key;
    const int pieces = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < pieces; ++i) key += parts[rng() % 12];
    if (rng() % 4 == 0) key += static_cast<char>('a' + rng() % 26);
    entries.emplace(key, 0);
  }
  uint64_t value = 0;
  // Values are given in key order once the map is complete, and they rise strictly. A three-byte
  // key adds 1, a four-byte key 2 and a five-byte key 3.
  for (auto& [key, v] : entries) v = (value += 1 + key.size() % 3);
  // The sizes fall as the slots grow, because a larger registry finds more nodes to share.
  const struct {
    size_t slots;
    size_t size;
    uint64_t fnv1a;
  } cases[] = {{16, 270004, 0x7c3d4df617fe500dULL},
               {size_t{1} << 10, 206192, 0x41f5d57d82dd3efeULL},
               {size_t{1} << 14, 177248, 0x525b52ea6488210fULL}};
  for (const auto& c : cases) {
    BuilderOptions options;
    options.registry_slots = c.slots;
    const auto bytes = build_bytes(entries, options);
    // Checked beside the hash so that a failure tells a change in size from a change in content
    // alone.
    EXPECT_EQ(bytes.size(), c.size) << c.slots << " slots";
    EXPECT_EQ(fnv1a64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())), c.fnv1a)
        << c.slots << " slots";
  }
}

TEST(FstBuild, RefusesKeysOutOfOrder) {
  std::vector<uint8_t> bytes;
  VectorSink sink(bytes);
  auto builder = MapBuilder::create(sink);
  ASSERT_TRUE(builder);
  ASSERT_TRUE(builder->insert("b", 1));
  ASSERT_TRUE(builder->insert("bb", 2));
  // None of these is greater than "bb", the last key accepted; "ba" fails although it was not
  // inserted before.
  for (const char* bad : {"bb", "b", "a", "ba", ""}) {
    auto refused = builder->insert(bad, 3);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  }
  // Both refusals have the same kind, so the message is what tells a repeated key from a smaller
  // one.
  EXPECT_NE(builder->insert("bb", 0).error().message().find("duplicate key"), std::string::npos);
  EXPECT_NE(builder->insert("a", 0).error().message().find("out of order"), std::string::npos);
  // A refusal leaves the builder usable.
  ASSERT_TRUE(builder->insert("c", 3));
  ASSERT_TRUE(builder->finish());
  // "d" would be in order, so it is the finished state that refuses it.
  EXPECT_FALSE(builder->insert("d", 4));
  EXPECT_FALSE(builder->finish());

  auto map = Map::open(bytes);
  ASSERT_TRUE(map);
  // "bb" keeps the value 2: the refused inserts with 3 and 0 left no trace.
  EXPECT_EQ(drain(map->range().into_stream()), (testing::Entries{{"b", 1}, {"bb", 2}, {"c", 3}}));
}

TEST(FstBuild, LongestKey) {
  std::vector<uint8_t> bytes;
  VectorSink sink(bytes);
  BuilderOptions no_sharing;  // nothing to share in one key; keeps the test quick
  no_sharing.registry_slots = 0;
  auto builder = MapBuilder::create(sink, no_sharing);
  ASSERT_TRUE(builder);
  const std::string longest(kMaxKeyLength, 'x');
  // Tried before the valid key on purpose. The valid key is a prefix of this one and sorts before
  // it, so it could not be accepted next if the refused key had been remembered as the last.
  auto too_long = builder->insert(longest + "x", 1);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), ErrorKind::InvalidInput);
  ASSERT_TRUE(builder->insert(longest, 2));
  ASSERT_TRUE(builder->finish());
  auto map = Map::open(bytes);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map->get(longest), 2u);
  // Streamed as well as looked up, because a stream has its own length limit: it checks before
  // appending a byte, so a key of exactly kMaxKeyLength must still pass.
  auto all = drain(map->range().into_stream());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first.size(), kMaxKeyLength);
}

TEST(FstBuild, SinkErrorsPassThroughUnchanged) {
  int writes = 0;
  CallbackSink sink([&](std::span<const uint8_t>) -> Status {
    if (++writes == 1) return {};  // the header
    return fail("disk full", ErrorKind::Io);
  });
  auto builder = MapBuilder::create(sink);
  ASSERT_TRUE(builder);
  // Succeeds although the sink would refuse a second write, so the error first shows in finish().
  ASSERT_TRUE(builder->insert("a", 1));
  auto finished = builder->finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind(), ErrorKind::Io);
  // Compared in full, so that no added prefix goes unnoticed.
  EXPECT_EQ(finished.error().message(), "disk full");
  EXPECT_FALSE(builder->insert("b", 2));  // broken for good

  // Fails on the header itself, so create() returns the error and there is no builder.
  CallbackSink refusing([](std::span<const uint8_t>) -> Status { return fail("closed", ErrorKind::Io); });
  auto refused = MapBuilder::create(refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "closed");
}

TEST(FstBuild, LargeMapStreamsToSinkInPieces) {
  // Enough nodes for several buffer flushes; every piece reaches the sink in order.
  std::vector<uint8_t> bytes;
  size_t pieces = 0;
  CallbackSink sink([&](std::span<const uint8_t> piece) -> Status {
    ++pieces;
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return {};
  });
  auto builder = MapBuilder::create(sink);
  ASSERT_TRUE(builder);
  std::mt19937_64 rng(7);
  std::map<std::string, uint64_t> entries;
  while (entries.size() < 30000) entries[std::to_string(rng())] = rng();
  // Iterating a std::map supplies the ascending order that insert demands.
  for (const auto& [key, value] : entries) ASSERT_TRUE(builder->insert(key, value));
  ASSERT_TRUE(builder->finish());
  // The header is one piece, so the nodes and footer took at least two more.
  EXPECT_GT(pieces, 2u);
  auto map = Map::open(bytes);
  ASSERT_TRUE(map);
  for (const auto& [key, value] : entries) ASSERT_EQ(*map->get(key), value);
}

TEST(FstSet, RanksAndMembership) {
  std::vector<uint8_t> bytes;
  VectorSink sink(bytes);
  auto builder = SetBuilder::create(sink);
  ASSERT_TRUE(builder);
  const std::vector<std::string> keys = {"", "ant", "bee", "beetle", "cat"};
  for (const auto& k : keys) ASSERT_TRUE(builder->insert(k));
  // A repeat of the last key and an earlier key are both refused, and neither may use up a rank:
  // the ranks checked below stay 0 to 4.
  EXPECT_FALSE(builder->insert("cat"));
  EXPECT_FALSE(builder->insert("bee"));
  ASSERT_TRUE(builder->finish());

  auto set = Set::open(bytes);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->len(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_TRUE(*set->contains(keys[i]));
    EXPECT_EQ(*set->rank(keys[i]), i);
  }
  // "be" is a path towards "bee" but no key, so reaching a node is not enough.
  EXPECT_FALSE(*set->contains("be"));
  // An absent key has no rank; the position where it would be inserted is not reported.
  EXPECT_EQ(*set->rank("dog"), std::nullopt);
  EXPECT_TRUE(set->root().is_final());  // the empty key
  auto all = drain(set->range().into_stream());
  ASSERT_EQ(all.size(), keys.size());
  // A set's stream carries the rank as the value.
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(all[i], std::make_pair(keys[i], uint64_t{i}));
}

TEST(FstNode, WalkFromTheRoot) {
  auto map = build_map({{"ab", 10}, {"ac", 11}, {"b", 12}});
  const Node root = map.root();
  EXPECT_FALSE(root.is_final());
  ASSERT_EQ(root.num_transitions(), 2u);
  // 'c' is a label below 'a', and a node looks at its own transitions only.
  EXPECT_EQ(root.find_input('c'), std::nullopt);
  auto a = root.find_input('a');
  ASSERT_TRUE(a);
  const Transition ta = root.transition(*a);
  EXPECT_EQ(ta.label, 'a');
  auto node_a = map.node(ta.target);
  ASSERT_TRUE(node_a);
  EXPECT_LT(node_a->address(), root.address());
  ASSERT_EQ(node_a->num_transitions(), 2u);
  const Transition tc = node_a->transition(*node_a->find_input('c'));
  auto leaf = map.node(tc.target);
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(leaf->is_final());
  EXPECT_EQ(leaf->num_transitions(), 0u);
  EXPECT_EQ(leaf->address(), kEmptyFinalAddress);  // final, no transitions, no output
  // Only the sum along the path is the key's value. The test leaves open how it is split, for
  // instance 10 on 'a' and 1 on 'c'.
  EXPECT_EQ(ta.output + tc.output + leaf->final_output(), 11u);
  EXPECT_EQ(root.lower_bound('b'), 1u);
  // No label is 'c' or greater, so the result equals num_transitions(). A stream relies on this:
  // such a frame has nothing left to follow and is popped.
  EXPECT_EQ(root.lower_bound('c'), 2u);
}

}  // namespace
}  // namespace plat::fst
