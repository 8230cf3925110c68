#include "quarrix/src/query/top_score_search.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/bm25_statistics.hpp"
#include "quarrix/src/query/query.hpp"
#include "quarrix/src/query/scoring_mode.hpp"
#include "quarrix/src/query/weight.hpp"

namespace quarrix {

std::int32_t total_order_key(Score score) {
  auto bits = std::bit_cast<std::int32_t>(score);
  if (bits < 0) bits ^= 0x7FFFFFFF;
  return bits;
}

bool ranks_before(const ScoredDoc& a, const ScoredDoc& b) {
  const std::int32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  if (a.segment_ord != b.segment_ord) return a.segment_ord < b.segment_ord;
  return a.doc_id < b.doc_id;
}

Result<std::vector<ScoredDoc>> top_scores_of_segment(const QueryWeight& weight, const SegmentReader& reader,
                                                     std::uint32_t segment_ord, std::uint64_t limit) {
  std::vector<ScoredDoc> heap;  // worst hit on top once full
  if (limit == 0) return heap;
  // Within one segment the pruning loop delivers documents in ascending id order and only those whose
  // score beats the threshold (beats_threshold); the heap ranks them, so an equal score never
  // displaces an earlier document. Until the heap is full the threshold is NaN, which every score
  // beats (-inf and NaN included); then it is the worst kept score.
  const auto worse = [](const ScoredDoc& a, const ScoredDoc& b) { return ranks_before(a, b); };
  Score threshold = std::numeric_limits<Score>::quiet_NaN();
  auto st = weight.for_each_pruning(threshold, reader, [&](DocId doc, Score score) -> Score {
    if (reader.is_deleted(doc)) return threshold;
    if (heap.size() < limit) {
      heap.push_back(ScoredDoc{score, segment_ord, doc});
      std::push_heap(heap.begin(), heap.end(), worse);
    } else if (ranks_before(ScoredDoc{score, segment_ord, doc}, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), worse);
      heap.back() = ScoredDoc{score, segment_ord, doc};
      std::push_heap(heap.begin(), heap.end(), worse);
    }
    if (heap.size() == limit) threshold = heap.front().score;
    return threshold;
  });
  if (!st) return fail(std::move(st.error()));
  std::sort_heap(heap.begin(), heap.end(), worse);
  return heap;
}

Result<std::vector<ScoredDoc>> top_score_search(const Searcher& searcher, const Query& query, std::uint64_t limit) {
  return top_score_search(searcher, query, limit, searcher.index().executor());
}

Result<std::vector<ScoredDoc>> top_score_search(const Searcher& searcher, const Query& query, std::uint64_t limit,
                                                const Executor& executor) {
  if (limit == 0) return std::vector<ScoredDoc>{};
  const SearcherStatistics statistics(searcher);
  auto weight = query.weight(ScoringMode::enabled(searcher, statistics));
  if (!weight) return fail(std::move(weight.error()));
  const QueryWeight& w = **weight;

  const auto& segments = searcher.segment_readers();
  std::vector<std::uint32_t> ordinals(segments.size());
  for (std::uint32_t i = 0; i < ordinals.size(); ++i) ordinals[i] = i;
  auto per_segment = executor.map(
      [&](std::uint32_t ord) { return top_scores_of_segment(w, *segments[ord], ord, limit); }, std::move(ordinals));
  if (!per_segment) return fail(std::move(per_segment.error()));

  std::vector<ScoredDoc> merged;
  for (auto& hits : *per_segment) {
    merged.insert(merged.end(), hits.begin(), hits.end());
    // Keep the running list within the limit so that it never holds more than 2 * limit hits.
    if (merged.size() > limit) {
      std::nth_element(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(limit), merged.end(),
                       ranks_before);
      merged.resize(limit);
    }
  }
  std::sort(merged.begin(), merged.end(), ranks_before);
  return merged;
}

}  // namespace quarrix
