/*
 * Counts matches by building the query's weight once for the searcher, then walking each segment
 * in batches of document ids and adding up the totals.
 */
#include "quarrix-extension/quarrix-client/src/ffi/match_count.hpp"

#include <span>

#include "quarrix/src/query/scoring_mode.hpp"

namespace quarrix::client {

Result<std::uint64_t> count_matches_on_executor(const Searcher& searcher, const Query& query) {
  auto weight = query.weight(ScoringMode::disabled(searcher.schema(), &searcher));
  if (!weight) return fail(std::move(weight.error()));
  std::uint64_t total = 0;
  for (const auto& segment : searcher.segment_readers()) {
    std::uint64_t count = 0;
    // Matches can include deleted documents, so they are tested one by one when an alive set
    // exists: 10 matches with 2 deleted count as 8. Without a set, whole batches are added by
    // size.
    const auto& alive = segment->alive_set();
    Status walked;
    if (alive) {
      walked = (*weight)->for_each_no_score(*segment, [&](std::span<const DocId> docs) {
        for (DocId doc : docs) count += alive->is_alive(doc) ? 1 : 0;
      });
    } else {
      walked = (*weight)->for_each_no_score(*segment, [&](std::span<const DocId> docs) { count += docs.size(); });
    }
    if (!walked) return fail(std::move(walked.error()));
    total += count;
  }
  return total;
}

}  // namespace quarrix::client
