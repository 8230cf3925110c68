/*
 * Formats the counters of the RAM block cache as JSON and exports them as a C string. Errors are
 * not reported here: the caller gets null, and the thread's last error is left as it was.
 */
#include "quarrix-extension/quarrix-client/src/ffi/ram_cache_stats.hpp"

#include <fmt/format.h>

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/ffi/c_args.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_guard.hpp"

namespace quarrix::client {

std::string ram_cache_stats_json(const RamCacheCounters& c) {
  // Placeholders are filled by position, so a new field needs its name and its argument at the
  // same place in both lists. The ratio has six decimals: 0.75 prints as 0.750000.
  return fmt::format(
      "{{\"enabled\":{},\"capacity_bytes\":{},\"block_size\":{},\"used_bytes\":{},\"block_count\":{},"
      "\"hits\":{},\"misses\":{},\"hit_ratio\":{:.6f},\"fetches\":{},\"fetched_bytes\":{},"
      "\"parallel_fetches\":{},\"evictions\":{},\"prefetch_started\":{},\"prefetch_dropped\":{},"
      "\"max_concurrent_fetches\":{},\"readahead_blocks\":{}}}",
      c.enabled(), c.capacity_bytes, c.block_size, c.used_bytes, c.block_count, c.hits, c.misses, c.hit_ratio(),
      c.fetches, c.fetched_bytes, c.parallel_fetches, c.evictions, c.prefetch_started, c.prefetch_dropped,
      c.max_concurrent_fetches, c.readahead_blocks);
}

}  // namespace quarrix::client

extern "C" char* quarrix_ram_cache_stats_json(void) {
  // Stays null if the formatting throws or the C string cannot be made.
  char* out = nullptr;
  quarrix::client::run_silently([&] {
    auto text = quarrix::client::cstring_or_error(
        quarrix::client::ram_cache_stats_json(quarrix::client::ram_cache_global()->counters()));
    if (text) out = *text;
  });
  return out;
}
