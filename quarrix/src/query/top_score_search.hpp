#pragma once
// The top-score search of a searcher: the best `limit` documents of a query by score. Each segment
// keeps its own best hits in a bounded heap fed by the weight's pruning loop (deleted documents left
// out); the segments run on the index's executor and their lists are merged into one ranking.

#include <cstdint>
#include <vector>

#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/query/doc_set.hpp"

namespace quarrix {

class Executor;
class Query;
class QueryWeight;
class SegmentReader;
class Searcher;

struct ScoredDoc {
  Score score = 0.0F;
  std::uint32_t segment_ord = 0;
  DocId doc_id = 0;
  friend bool operator==(const ScoredDoc&, const ScoredDoc&) = default;
};

// A score as an integer that orders like the IEEE-754 total order: -NaN < -inf < ... < -0.0 < +0.0 <
// ... < +inf < +NaN.
std::int32_t total_order_key(Score score);

// True when `a` ranks before `b`: higher score (total order), then lower segment ordinal, then lower
// document id.
bool ranks_before(const ScoredDoc& a, const ScoredDoc& b);

// The segment's best `limit` alive matches of `weight`, best first. Nothing is reserved up front in
// proportion to `limit`: the list grows with the matches.
Result<std::vector<ScoredDoc>> top_scores_of_segment(const QueryWeight& weight, const SegmentReader& reader,
                                                     std::uint32_t segment_ord, std::uint64_t limit);

// The searcher's best `limit` alive matches of `query` with scoring enabled, best first, ties by
// segment ordinal and then document id. A limit of 0 gives no hit and compiles nothing. A weight
// error is returned unchanged; a segment task that gives no result is InternalError "One of the
// mapped execution failed.".
Result<std::vector<ScoredDoc>> top_score_search(const Searcher& searcher, const Query& query, std::uint64_t limit);
// The same on another executor than the index's own.
Result<std::vector<ScoredDoc>> top_score_search(const Searcher& searcher, const Query& query, std::uint64_t limit,
                                                const Executor& executor);

}  // namespace quarrix
