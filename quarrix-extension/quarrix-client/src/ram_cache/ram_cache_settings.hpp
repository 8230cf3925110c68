#pragma once
// Settings of the RAM block cache and their parsers. The cache reads them once, from
// QUARRIX_RAM_CACHE_BYTES, QUARRIX_RAM_CACHE_BLOCK_SIZE, QUARRIX_RAM_CACHE_CONCURRENCY and
// QUARRIX_RAM_CACHE_READAHEAD; a variable that is unset, not UTF-8 or malformed gives its default.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarrix::client {

struct RamCacheSettings {
  std::uint64_t capacity_bytes = 1073741824;  // 0 disables the cache
  std::uint64_t block_size = 4194304;         // at least 4096
  std::uint64_t max_concurrent_fetches = 50;  // at least 1
  std::uint64_t readahead_blocks = 0;
};

inline constexpr std::uint64_t kMinRamCacheBlockSize = 4096;

// "512MB", "2 GiB", "1_000_000", "64k": digits (underscores allowed) and an optional unit among b, k,
// kb, kib, m, mb, mib, g, gb, gib (any letter case), white space around both. Nothing on any other form
// or on overflow.
std::optional<std::uint64_t> parse_byte_size(std::string_view text);

// Decimal digits with an optional leading "+", white space around; nothing on any other form or on
// overflow.
std::optional<std::uint64_t> parse_count(std::string_view text);

// The settings from a variable lookup (nothing for an unset variable), with the adjustments applied:
// a block size up to 4096 becomes 4096, a concurrency of 0 becomes 1.
RamCacheSettings ram_cache_settings_from(const std::function<std::optional<std::string>(const char*)>& lookup);

// The same from the process environment.
RamCacheSettings ram_cache_settings_from_env();

}  // namespace quarrix::client
