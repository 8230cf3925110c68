#pragma once
// QueryWeight: a query compiled under a scoring mode and bound to one searcher's statistics. It builds
// one scorer per segment and runs the loops that collectors drive: scored, in buffers without scores,
// and with a pruning threshold. The defaults here walk the weight's own scorer; kinds with score
// bounds override the pruning loop.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/query/explanation.hpp"
#include "quarrix/src/query/function_ref.hpp"
#include "quarrix/src/query/scorer.hpp"

namespace quarrix {

class SegmentReader;

// Called for each matching document with its score.
using ScoreCallback = FunctionRef<void(DocId, Score)>;
// Called with the filled part of a buffer of DOC_BUFFER_LEN documents (possibly empty).
using DocBufferCallback = FunctionRef<void(std::span<const DocId>)>;
// Called for a document whose score beats the threshold (beats_threshold); returns the new threshold.
using PruningCallback = FunctionRef<Score(DocId, Score)>;

// Whether a pruning loop hands a score to its callback: a score strictly above the threshold, and
// also any score that is not a number or any score against a threshold that is not one. A NaN never
// compares, so it is left to the collector to rank (top_score_search ranks by the IEEE-754 total
// order) instead of being dropped here. Bounds prune only where they are known not to beat it.
inline bool beats_threshold(Score score, Score threshold) { return !(score <= threshold); }

class QueryWeight {
 public:
  virtual ~QueryWeight() = default;

  // The segment's scorer; when scoring is enabled every score is multiplied by `boost`.
  virtual Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const = 0;
  // The explanation of one document's score; a document the weight does not match gives
  // `does_not_match(doc)`.
  virtual Result<ScoreExplanation> explain(const SegmentReader& reader, DocId doc) const = 0;
  // The matching alive documents of the segment.
  virtual Result<std::uint32_t> count(const SegmentReader& reader) const;
  virtual Status for_each(const SegmentReader& reader, ScoreCallback callback) const;
  virtual Status for_each_no_score(const SegmentReader& reader, DocBufferCallback callback) const;
  // The callback sees only documents whose score beats the current threshold (beats_threshold) and
  // returns the next threshold.
  virtual Status for_each_pruning(Score threshold, const SegmentReader& reader, PruningCallback callback) const;

 protected:
  QueryWeight() = default;
};

// The default loops over a scorer already built; the boolean and term weights reuse them.
std::uint32_t count_scorer(Scorer& scorer, const SegmentReader& reader);
void for_each_scorer(Scorer& scorer, ScoreCallback callback);
void for_each_no_score_scorer(DocSet& docset, DocBufferCallback callback);
void for_each_pruning_scorer(Score threshold, Scorer& scorer, PruningCallback callback);

// The read error a scorer met (damaged postings), as a status: checked after every walk.
Status read_status(const Scorer& scorer);

// InvalidArgument "Document #(<doc>) does not match".
QuarrixError does_not_match(DocId doc);

}  // namespace quarrix
