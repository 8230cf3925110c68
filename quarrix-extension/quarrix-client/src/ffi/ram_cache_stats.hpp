#pragma once
// The RAM block cache's settings and counters as one line of JSON.

#include <string>

#include "quarrix-extension/quarrix-client/src/ram_cache/byte_range_cache.hpp"

namespace quarrix::client {

// {"enabled":...,"capacity_bytes":...,...,"hit_ratio":0.750000,...,"readahead_blocks":...}
std::string ram_cache_stats_json(const RamCacheCounters& counters);

}  // namespace quarrix::client
