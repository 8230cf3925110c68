#pragma once
// Helpers shared by the map tests: building maps from ordered containers, draining streams and
// random key sets.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/fst/builder.hpp"
#include "platform/fst/map.hpp"

namespace plat::fst::testing {

using Entries = std::vector<std::pair<std::string, uint64_t>>;

inline std::vector<uint8_t> build_bytes(const std::map<std::string, uint64_t>& entries, BuilderOptions options = {}) {
  std::vector<uint8_t> bytes;
  VectorSink sink(bytes);
  auto builder = MapBuilder::create(sink, options);
  EXPECT_TRUE(builder);
  for (const auto& [key, value] : entries) EXPECT_TRUE(builder->insert(key, value)) << key;
  EXPECT_TRUE(builder->finish());
  EXPECT_EQ(builder->bytes_written(), bytes.size());
  return bytes;
}

inline Map build_map(const std::map<std::string, uint64_t>& entries, BuilderOptions options = {}) {
  auto map = Map::open(build_bytes(entries, options));
  EXPECT_TRUE(map) << map.error().message();
  return map ? std::move(*map) : Map();
}

inline Entries drain(Stream stream, size_t limit = SIZE_MAX) {
  Entries out;
  while (out.size() < limit) {
    auto more = stream.next();
    EXPECT_TRUE(more) << more.error().message();
    if (!more || !*more) break;
    out.emplace_back(std::string(stream.key_view()), stream.value());
  }
  return out;
}

// Keys over a small alphabet (so that prefixes and shared suffixes are common), with the empty key
// and bytes 0x00 and 0xff among them.
inline std::map<std::string, uint64_t> random_entries(std::mt19937_64& rng, size_t count, size_t max_len,
                                                       bool small_values) {
  static constexpr char kAlphabet[] = {'\0', 'a', 'b', 'c', 'd', static_cast<char>(0xff)};
  std::map<std::string, uint64_t> entries;
  std::uniform_int_distribution<size_t> len(0, max_len);
  std::uniform_int_distribution<size_t> letter(0, sizeof kAlphabet - 1);
  while (entries.size() < count) {
    std::string key(len(rng), 'a');
    for (char& c : key) c = kAlphabet[letter(rng)];
    entries[key] = small_values ? rng() % 1000 : rng();
  }
  return entries;
}

}  // namespace plat::fst::testing
