// Maps opened over damaged or hostile bytes: errors, never a crash, an endless walk or keys out of
// order. These tests also run under AddressSanitizer and UBSan (platform_fst_sanitized_tests).

#include <gtest/gtest.h>

#include "platform/fst/tests/fst_test_support.hpp"

namespace plat::fst {
namespace {

using testing::build_bytes;

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Header, the given node bytes from address 16, footer.
std::vector<uint8_t> raw_map(std::vector<uint8_t> nodes, uint64_t len, uint64_t root) {
  std::vector<uint8_t> bytes;
  put_u64(bytes, 2);
  put_u64(bytes, 0);
  bytes.insert(bytes.end(), nodes.begin(), nodes.end());
  put_u64(bytes, len);
  put_u64(bytes, root);
  return bytes;
}

// Runs every read operation with a bounded amount of work and checks what the map promises even
// for bad bytes: streams end or fail, yield keys in strictly ascending order and no more than the
// key count. Returns the number of keys streamed.
size_t exercise(const Map& map, const std::vector<std::string>& probes) {
  for (const auto& p : probes) (void)map.get(p);
  size_t total = 0;
  auto walk = [&](Stream stream) {
    std::string previous;
    bool first = true;
    for (size_t steps = 0; steps < 20000; ++steps) {
      auto more = stream.next();
      if (!more) {
        EXPECT_FALSE(stream.next().has_value());  // a failed stream stays failed
        return;
      }
      if (!*more) return;
      std::string key(stream.key_view());
      if (!first) {
        EXPECT_LT(previous, key);
      }
      first = false;
      previous = key;
      ++total;
      EXPECT_LE(total, map.len() * 4);
    }
  };
  walk(map.range().into_stream());
  walk(map.range().ge(probes.empty() ? "" : probes[0]).lt("zzz").into_stream());
  return total;
}

TEST(FstCorrupt, HeaderAndFooterChecks) {
  const auto valid = build_bytes({{"a", 1}, {"b", 2}});
  const auto empty = build_bytes({});

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"31 bytes", std::vector<uint8_t>(empty.begin(), empty.begin() + 31), "map of 31 bytes"});
  cases.push_back({"no bytes", {}, "map of 0 bytes"});
  auto v3 = valid;
  v3[0] = 3;
  cases.push_back({"version 3", v3, "unknown map format version 3"});
  auto v0 = valid;
  v0[0] = 0;
  cases.push_back({"version 0", v0, "unknown map format version 0"});
  auto type1 = valid;
  type1[8] = 1;
  cases.push_back({"map type 1", type1, "unknown map type 1"});
  auto root0 = valid;
  std::fill(root0.end() - 8, root0.end(), 0);
  cases.push_back({"root 0 in a map with nodes", root0, "root address 0 in a map of"});
  auto root_past = valid;
  root_past[root_past.size() - 8] = static_cast<uint8_t>(root_past.size() - 16);
  cases.push_back({"root in the footer", root_past, "address outside the node area"});
  auto root_header = valid;
  root_header[root_header.size() - 8] = 3;
  cases.push_back({"root in the header", root_header, "address outside the node area"});
  auto root_huge = valid;
  std::fill(root_huge.end() - 8, root_huge.end(), 0xff);
  cases.push_back({"root far away", root_huge, "address outside the node area"});
  auto empty_with_keys = empty;
  empty_with_keys[16] = 1;
  cases.push_back({"32 bytes claiming a key", empty_with_keys, "map without nodes claims 1 keys"});
  auto empty_with_root = empty;
  empty_with_root[24] = 16;
  cases.push_back({"32 bytes with a root", empty_with_root, "root address 16 in a map without nodes"});
  cases.push_back({"leaf that is not final", raw_map({0x00}, 1, 16), "not final"});
  cases.push_back({"truncated node", raw_map({0x03, 0x10, 'a'}, 3, 16), "past the node area"});
  cases.push_back({"bad widths", raw_map({0x02, 0x90, 'a', 'b', 1, 1}, 2, 16), "bad transition widths"});
  cases.push_back({"final output on a node that is not final", raw_map({0x41, 'a', 16, 5}, 1, 16), "final output"});
  cases.push_back({"varint overflow", raw_map({0x81, 'a', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, 1, 16), "bad target"});

  for (const auto& c : cases) {
    auto map = Map::open(c.bytes);
    ASSERT_FALSE(map) << c.name;
    EXPECT_EQ(map.error().kind(), ErrorKind::Parse) << c.name;
    EXPECT_NE(map.error().message().find(c.message), std::string::npos) << c.name << ": " << map.error().message();
  }

  auto v1 = valid;
  v1[0] = 1;  // format version 1 reads the same
  auto map = Map::open(v1);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map->get("b"), 2u);
}

TEST(FstCorrupt, BadNodesBelowTheRootFailTheWalk) {
  // Root at 16: one transition 'a' whose target delta 11 points into the header (address 5).
  auto into_header = Map::open(raw_map({0x01, 'a', 11}, 1, 16));
  ASSERT_TRUE(into_header);
  EXPECT_FALSE(into_header->get("a"));
  EXPECT_EQ(*into_header->get("b"), std::nullopt);  // never reaches the bad node
  EXPECT_FALSE(into_header->range().into_stream().next());

  // A target delta of 0 would point at the node itself: a loop. It reads as no valid address.
  auto self_loop = Map::open(raw_map({0x81, 'a', 0}, 1, 16));
  ASSERT_TRUE(self_loop);
  EXPECT_TRUE(*self_loop->get(""));
  Stream s = self_loop->range().into_stream();
  ASSERT_TRUE(*s.next());  // the empty key
  EXPECT_FALSE(s.next());
  EXPECT_FALSE(s.next());  // stays failed

  // Two transitions whose labels are out of order ('b' before 'a'), both to the empty final node.
  auto unordered = Map::open(raw_map({0x02, 0x10, 'b', 'a', 16, 16}, 2, 16));
  ASSERT_TRUE(unordered);
  Stream u = unordered->range().into_stream();
  ASSERT_TRUE(*u.next());
  EXPECT_EQ(u.key_view(), "b");
  auto bad = u.next();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("labels out of order"), std::string::npos);

  // A footer that claims fewer keys than the nodes hold.
  auto bytes = build_bytes({{"a", 1}, {"b", 2}, {"c", 3}});
  bytes[bytes.size() - 16] = 2;
  auto undercount = Map::open(bytes);
  ASSERT_TRUE(undercount);
  Stream c = undercount->range().into_stream();
  EXPECT_TRUE(*c.next());
  EXPECT_TRUE(*c.next());
  EXPECT_FALSE(c.next());
}

TEST(FstCorrupt, PathLongerThanAnyKeyFailsTheStream) {
  // A leaf, then a chain of one-transition nodes, each pointing at the one before: a path one byte
  // longer than the longest key a builder writes. A stream must refuse it rather than grow its stack
  // with the size of the bytes.
  std::vector<uint8_t> nodes = {0x80};
  uint64_t previous = 16;
  for (size_t i = 0; i <= kMaxKeyLength; ++i) {
    const uint64_t address = 16 + nodes.size();
    nodes.insert(nodes.end(), {0x01, 'a', static_cast<uint8_t>(address - previous)});
    previous = address;
  }
  auto map = Map::open(raw_map(nodes, 1, previous));
  ASSERT_TRUE(map);
  auto walked = map->range().into_stream().next();
  ASSERT_FALSE(walked);
  EXPECT_NE(walked.error().message().find("path longer than"), std::string::npos);
}

TEST(FstCorrupt, EveryTruncationIsRefusedOrReadSafely) {
  std::mt19937_64 rng(1);
  const auto entries = testing::random_entries(rng, 60, 6, false);
  const auto bytes = build_bytes(entries);
  std::vector<std::string> probes;
  for (const auto& [key, value] : entries) probes.push_back(key);
  for (size_t size = 0; size < bytes.size(); ++size) {
    // The cut-off bytes as a whole new map, and the original bytes with the tail missing.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + size);
    if (auto map = Map::open(cut)) {
      exercise(*map, probes);
    }
    std::vector<uint8_t> headless(bytes.begin() + (bytes.size() - size), bytes.end());
    if (auto map = Map::open(headless)) {
      exercise(*map, probes);
    }
  }
}

TEST(FstCorrupt, RandomBytesBehindAValidHeader) {
  std::mt19937_64 rng(2);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> nodes(rng() % 64);
    for (auto& b : nodes) b = static_cast<uint8_t>(rng());
    const uint64_t root = nodes.empty() ? 0 : 16 + rng() % nodes.size();
    auto bytes = raw_map(nodes, 1 + rng() % 50, root);
    if (auto map = Map::open(bytes)) {
      exercise(*map, {"", "a", "\x01", "\xff\x00"});
    }
  }
}

TEST(FstCorrupt, MutatedValidMapsFuzz) {
  std::mt19937_64 rng(99);
  const auto entries = testing::random_entries(rng, 200, 8, false);
  const auto original = build_bytes(entries);
  std::vector<std::string> probes;
  for (const auto& [key, value] : entries) {
    if (rng() % 4 == 0) probes.push_back(key);
  }
  size_t opened = 0;
  for (int round = 0; round < 1500; ++round) {
    auto bytes = original;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) {
      const size_t at = rng() % bytes.size();
      switch (rng() % 3) {
        case 0: bytes[at] = static_cast<uint8_t>(rng()); break;
        case 1: bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        default: bytes[at] = rng() % 2 ? 0 : 0xff; break;
      }
    }
    auto map = Map::open(bytes);
    if (!map) continue;
    ++opened;
    exercise(*map, probes);
  }
  EXPECT_GT(opened, 100u);  // most mutations leave the header intact: the node checks are exercised
}

}  // namespace
}  // namespace plat::fst
