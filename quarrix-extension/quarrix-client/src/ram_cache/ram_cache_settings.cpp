/*
 * Turns text from environment variables into RamCacheSettings. ram_cache_settings_from_env wraps
 * getenv as a lookup and hands it to ram_cache_settings_from, which starts from the struct's
 * defaults, overwrites a field only when its variable parses, and then raises values that are too
 * small. Both parsers end in digits_value, which does the overflow check but trusts its caller to
 * pass nothing but digits.
 */
#include "quarrix-extension/quarrix-client/src/ram_cache/ram_cache_settings.hpp"

#include <cstdlib>
#include <limits>

#include "platform/text/utf8.hpp"

namespace quarrix::client {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Decimal digits to a number; nothing when empty or beyond 64 bits.
std::optional<std::uint64_t> digits_value(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    // A character other than a digit would give a meaningless value here, so callers filter first.
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps: with n at 1844674407370955161, a final 5 still
    // fits the 64-bit maximum, while a final 6 lowers the bound by one and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

std::optional<std::uint64_t> parse_byte_size(std::string_view text) {
  text = trim(text);
  std::string digits;
  std::size_t i = 0;
  for (; i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '_'); ++i) {
    // Underscores are dropped wherever they stand, so "1_000" gives "1000" and a lone "_" leaves
    // no digits and fails.
    if (text[i] != '_') digits.push_back(text[i]);
  }
  const auto number = digits_value(digits);
  if (!number) return std::nullopt;
  // Whatever follows the digits must be a unit as a whole: "1.5g" leaves ".5g", which matches
  // none.
  std::string unit(trim(text.substr(i)));
  for (char& c : unit) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::uint64_t factor;
  if (unit.empty() || unit == "b") {
    factor = 1;
  } else if (unit == "k" || unit == "kb" || unit == "kib") {
    factor = 1024;
  } else if (unit == "m" || unit == "mb" || unit == "mib") {
    factor = 1048576;
  } else if (unit == "g" || unit == "gb" || unit == "gib") {
    factor = 1073741824;
  } else {
    return std::nullopt;
  }
  if (*number > std::numeric_limits<std::uint64_t>::max() / factor) return std::nullopt;
  return *number * factor;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Must run before digits_value; it also refuses a second "+" and inner spaces.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return digits_value(text);
}

RamCacheSettings ram_cache_settings_from(const std::function<std::optional<std::string>(const char*)>& lookup) {
  const auto read = [&](const char* name, auto parse) -> std::optional<std::uint64_t> {
    const auto value = lookup(name);
    if (!value || !plat::is_valid_utf8(*value)) return std::nullopt;
    return parse(*value);
  };
  RamCacheSettings s;
  if (auto v = read("QUARRIX_RAM_CACHE_BYTES", parse_byte_size)) s.capacity_bytes = *v;
  if (auto v = read("QUARRIX_RAM_CACHE_BLOCK_SIZE", parse_byte_size)) s.block_size = *v;
  if (auto v = read("QUARRIX_RAM_CACHE_CONCURRENCY", parse_count)) s.max_concurrent_fetches = *v;
  if (auto v = read("QUARRIX_RAM_CACHE_READAHEAD", parse_count)) s.readahead_blocks = *v;
  // Applied after parsing, so "1k" (1024) and "0" both end as 4096.
  if (s.block_size < kMinRamCacheBlockSize) s.block_size = kMinRamCacheBlockSize;
  if (s.max_concurrent_fetches == 0) s.max_concurrent_fetches = 1;
  return s;
}

RamCacheSettings ram_cache_settings_from_env() {
  return ram_cache_settings_from([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace quarrix::client
