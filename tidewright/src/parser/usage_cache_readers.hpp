#pragma once
// Readers of Claude Code's usage summaries: stats-cache.json (daily activity counts) and
// readout-cost-cache.json (daily token usage per model).

#include <filesystem>
#include <string_view>
#include <vector>

#include "tidewright/src/parser/session_record.hpp"

namespace tw {

// One record per day object of `dailyActivity` whose `date` is a real day, in array order.
std::vector<SessionRecord::Activity> parse_stats_cache(const std::filesystem::path& path, std::string_view user_id);

// One record per model of every valid day of `days`; days, then models, in ascending byte order of
// their keys.
std::vector<SessionRecord::Cost> parse_cost_cache(const std::filesystem::path& path, std::string_view user_id);

}  // namespace tw
