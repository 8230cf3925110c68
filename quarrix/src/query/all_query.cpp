/*
 * Matches every document id from 0 up to the segment's max_doc, each with score 1.0. AllWeight
 * hands out an AllDocSet as its scorer, while its own for_each methods loop over the ids directly
 * and take no boost. An AllDocSet is just a position that draining or counting moves to
 * TERMINATED_DOC, so it can be consumed once. Deleted documents are left out only where an alive
 * set is consulted.
 */
#include "quarrix/src/query/all_query.hpp"

#include "quarrix/src/index/segment_reader.hpp"

namespace quarrix {

std::size_t AllDocSet::fill_buffer(DocBuffer buffer) {
  if (doc_ == TERMINATED_DOC) return 0;
  // The sum is taken in 64 bits so that it cannot wrap near the top of the id range. When exactly
  // DOC_BUFFER_LEN ids remain the test fails, and the tail below delivers them and ends the set.
  if (std::uint64_t{doc_} + DOC_BUFFER_LEN < max_doc_) {
    for (std::size_t i = 0; i < DOC_BUFFER_LEN; ++i) buffer[i] = doc_ + static_cast<DocId>(i);
    doc_ += DOC_BUFFER_LEN;
    return DOC_BUFFER_LEN;
  }
  const std::size_t n = max_doc_ - doc_;
  for (std::size_t i = 0; i < n; ++i) buffer[i] = doc_ + static_cast<DocId>(i);
  doc_ = TERMINATED_DOC;
  return n;
}

std::uint32_t AllDocSet::count(const AliveSet& alive) {
  std::uint32_t c = 0;
  for (DocId d = doc_; d != TERMINATED_DOC && d < max_doc_; ++d) c += alive.is_alive(d) ? 1 : 0;
  doc_ = TERMINATED_DOC;
  return c;
}

std::uint32_t AllDocSet::count_including_deleted() {
  const std::uint32_t c = doc_ == TERMINATED_DOC ? 0 : max_doc_ - doc_;
  doc_ = TERMINATED_DOC;
  return c;
}

Result<std::unique_ptr<QueryWeight>> AllQuery::weight(const ScoringMode&) const {
  return std::unique_ptr<QueryWeight>(std::make_unique<AllWeight>());
}

Result<std::unique_ptr<Scorer>> AllWeight::scorer(const SegmentReader& reader, Score boost) const {
  AllDocSet all(reader.max_doc());
  if (boost == 1.0F) return std::unique_ptr<Scorer>(std::make_unique<AllDocSet>(all));
  return std::unique_ptr<Scorer>(std::make_unique<BoostScorer<AllDocSet>>(all, boost));
}

Result<ScoreExplanation> AllWeight::explain(const SegmentReader& reader, DocId doc) const {
  if (doc >= reader.max_doc()) return fail(does_not_match(doc));
  return ScoreExplanation("AllQuery", 1.0F);
}

Result<std::uint32_t> AllWeight::count(const SegmentReader& reader) const {
  // max_doc counts deleted ids too, so it is the answer only for a segment without an alive set.
  if (reader.alive_set()) return AllDocSet(reader.max_doc()).count(*reader.alive_set());
  return reader.max_doc();
}

Status AllWeight::for_each(const SegmentReader& reader, ScoreCallback callback) const {
  for (DocId d = 0; d < reader.max_doc(); ++d) callback(d, 1.0F);
  return {};
}

Status AllWeight::for_each_pruning(Score threshold, const SegmentReader& reader, PruningCallback callback) const {
  for (DocId d = 0; d < reader.max_doc(); ++d) {
    if (beats_threshold(1.0F, threshold)) threshold = callback(d, 1.0F);
  }
  return {};
}

}  // namespace quarrix
