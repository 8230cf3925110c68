/*
 * Checks the hash against fixed values, the points at which the table grows, agreement with a
 * std::map, and the refusal of overlong keys. The tests fill the maps through update_or_insert and
 * read them back with get or for_each, passing a shared map the same arena on every call.
 */
#include "quarrix/stacker/arena_hash_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace quarrix::stacker {
namespace {

KeyBytes bytes_of(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// An update callback that starts from zero for a new key, so add(1) counts occurrences.
auto add(std::uint64_t delta) {
  return [delta](std::optional<std::uint64_t> old) { return old.value_or(0) + delta; };
}

TEST(ArenaHashMap, HashIsMurmur2WithTheEngineSeed) {
  // The lengths cover no input, a tail alone (1 and 3 bytes), one whole word, and two words with a
  // 3-byte tail.
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"", 0xd883a4e0}, {"a", 0x1b292f1d}, {"abc", 0x7b292b52}, {"abcd", 0x9a4a761a}, {"hello world", 0x6c171617}};
  for (const auto& [key, hash] : cases) EXPECT_EQ(murmurhash2(bytes_of(key)), hash) << key;
}

TEST(ArenaHashMap, TableSizesAndResizing) {
  EXPECT_EQ(StandaloneArenaHashMap::with_capacity(1000).num_slots(), 512u);
  auto tiny = StandaloneArenaHashMap::with_capacity(0);
  EXPECT_EQ(tiny.num_slots(), 1u);
  ASSERT_TRUE(tiny.update_or_insert<std::uint64_t>(bytes_of("a"), add(1)));
  EXPECT_EQ(tiny.num_slots(), 1u);
  EXPECT_EQ(tiny.get<std::uint64_t>(bytes_of("zz")), std::nullopt);  // a full one-slot table
  // One entry in one slot already meets the half-full check, so the table grows before inserting,
  // to the minimum of 8 slots rather than 2.
  ASSERT_TRUE(tiny.update_or_insert<std::uint64_t>(bytes_of("b"), add(1)));
  EXPECT_EQ(tiny.num_slots(), 8u);

  MemoryArena arena;
  SharedArenaHashMap one(4);
  ASSERT_TRUE(one.update_or_insert<std::uint32_t>(arena, bytes_of("x"), add(1)));
  ASSERT_TRUE(one.update_or_insert<std::uint32_t>(arena, bytes_of("y"), add(1)));
  EXPECT_EQ(one.num_slots(), 4u);  // one entry at the lookup: no resize
  // The check runs before the probe, so even updating an existing key can grow the table.
  ASSERT_TRUE(one.update_or_insert<std::uint32_t>(arena, bytes_of("x"), add(1)));
  EXPECT_EQ(one.num_slots(), 8u);  // two entries in four slots: resized first
  EXPECT_EQ(one.len(), 2u);
  EXPECT_EQ(one.get<std::uint32_t>(arena, bytes_of("x")), 2u);
  EXPECT_EQ(one.mem_usage(), 64u);
}

TEST(ArenaHashMap, MatchesAStdMapAndSharesAnArena) {
  std::mt19937 rng(1);
  MemoryArena arena;
  // Tiny starting sizes force repeated resizing, and the two maps interleave entries with values
  // of different sizes in one arena.
  SharedArenaHashMap counts(1), lengths(2);
  std::map<std::string, std::uint64_t> expected;
  for (int i = 0; i < 20000; ++i) {
    std::string key(rng() % 12, '\0');
    for (auto& c : key) c = static_cast<char>('a' + rng() % 4);
    ASSERT_TRUE(counts.update_or_insert<std::uint64_t>(arena, bytes_of(key), add(1)));
    ASSERT_TRUE(lengths.update_or_insert<std::uint16_t>(
        arena, bytes_of(key), [&](std::optional<std::uint16_t>) { return std::uint16_t(key.size()); }));
    ++expected[key];
  }
  EXPECT_EQ(counts.len(), expected.size());
  EXPECT_EQ(lengths.len(), expected.size());
  std::map<std::string, std::uint64_t> seen;
  counts.for_each(arena, [&](KeyBytes key, Addr value) {
    seen[std::string(key.begin(), key.end())] = arena.read<std::uint64_t>(value);
  });
  EXPECT_EQ(seen, expected);
  for (const auto& [key, n] : expected) EXPECT_EQ(lengths.get<std::uint16_t>(arena, bytes_of(key)), key.size());
}

TEST(ArenaHashMap, KeysLongerThan65535BytesAreRefusedNotMerged) {
  auto map = StandaloneArenaHashMap::with_capacity(16);
  std::string longest(65535, 'k');
  ASSERT_TRUE(map.update_or_insert<std::uint64_t>(bytes_of(longest), add(1)));
  // Both are 65536 bytes long, a length that would wrap to 0 in the 16-bit length field.
  const std::string a = longest + "a", b = longest + "b";
  auto refused = map.update_or_insert<std::uint64_t>(bytes_of(a), add(10));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_FALSE(map.update_or_insert<std::uint64_t>(bytes_of(b), add(100)));
  EXPECT_EQ(map.len(), 1u);
  // Still 1: the refused calls neither ran their update nor touched the stored key.
  EXPECT_EQ(map.get<std::uint64_t>(bytes_of(longest)), 1u);
  EXPECT_EQ(map.get<std::uint64_t>(bytes_of(a)), std::nullopt);
}

}  // namespace
}  // namespace quarrix::stacker
