/*
 * Checks the two parsers against tables of text and expected value, then the settings built from
 * them. Variables come from a map passed in as the lookup, so the process environment is neither
 * read nor changed. The cases sit mostly at the edges: the largest 64-bit number, signs,
 * underscores and unknown units.
 */
#include "quarrix-extension/quarrix-client/src/ram_cache/ram_cache_settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quarrix::client {
namespace {

// Overflow is caught at two places: 18446744073709551616 fails while its digits are read, whereas
// 17179869184g has valid digits but 2^34 times 2^30 is 2^64.
TEST(RamCacheSettings, ByteSizes) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"512MB", 536870912ULL},
      {"2 GiB", 2147483648ULL},
      {"1_000_000", 1000000},
      {"64k", 65536},
      {" 7 ", 7},
      {"3b", 3},
      {"1KiB", 1024},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"17179869184g", std::nullopt},  // product beyond 64 bits
      {"1.5g", std::nullopt},
      {"+5", std::nullopt},
      {"ten", std::nullopt},
      {"_", std::nullopt},
      {"", std::nullopt},
      {"5 t", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_byte_size(text), expected) << text;
}

// The two grammars differ: a count takes "+3" but not "1_0", and a byte size the other way round.
TEST(RamCacheSettings, Counts) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"50", 50}, {"+3", 3}, {" 0 ", 0}, {"+", std::nullopt}, {"-1", std::nullopt}, {"1_0", std::nullopt},
      {"", std::nullopt}, {"4x", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_count(text), expected) << text;
}

TEST(RamCacheSettings, VariablesWithDefaultsAndAdjustments) {
  const auto settings = [](std::map<std::string, std::string> env) {
    return ram_cache_settings_from([&](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  const RamCacheSettings defaults = settings({});
  EXPECT_EQ(defaults.capacity_bytes, 1073741824u);
  EXPECT_EQ(defaults.block_size, 4194304u);
  EXPECT_EQ(defaults.max_concurrent_fetches, 50u);
  EXPECT_EQ(defaults.readahead_blocks, 0u);

  struct Case {
    const char* name;
    const char* value;
    // A pointer to member lets each row name the field it checks.
    std::uint64_t RamCacheSettings::*field;
    std::uint64_t expected;
  };
  for (const Case& c : {Case{"QUARRIX_RAM_CACHE_BYTES", "0", &RamCacheSettings::capacity_bytes, 0},
                        Case{"QUARRIX_RAM_CACHE_BLOCK_SIZE", "1k", &RamCacheSettings::block_size, 4096},
                        Case{"QUARRIX_RAM_CACHE_BLOCK_SIZE", "8 MiB", &RamCacheSettings::block_size, 8388608},
                        Case{"QUARRIX_RAM_CACHE_BLOCK_SIZE", "abc", &RamCacheSettings::block_size, 4194304},
                        Case{"QUARRIX_RAM_CACHE_CONCURRENCY", "0", &RamCacheSettings::max_concurrent_fetches, 1},
                        Case{"QUARRIX_RAM_CACHE_CONCURRENCY", "-4", &RamCacheSettings::max_concurrent_fetches, 50},
                        Case{"QUARRIX_RAM_CACHE_READAHEAD", "+2", &RamCacheSettings::readahead_blocks, 2},
                        Case{"QUARRIX_RAM_CACHE_BYTES", "\xff", &RamCacheSettings::capacity_bytes, 1073741824}}) {
    // Malformed and too small are treated differently: a concurrency of "-4" does not parse and
    // keeps the default 50, while "0" parses and is raised to 1. The lone byte 0xff is not valid
    // UTF-8, so the capacity stays at its default.
    EXPECT_EQ(settings({{c.name, c.value}}).*c.field, c.expected) << c.name << "=" << c.value;
  }
}

}  // namespace
}  // namespace quarrix::client
