#pragma once
// The query for one term of one field, ranked with BM25, and its weight. Without scoring, a term in
// every document of a segment is answered by the all-documents cursor; a field that is fast but not
// indexed is answered through a range over its column.

#include <memory>
#include <optional>
#include <variant>

#include "quarrix/src/postings/record_option.hpp"
#include "quarrix/src/query/all_query.hpp"
#include "quarrix/src/query/bm25.hpp"
#include "quarrix/src/query/query.hpp"
#include "quarrix/src/query/term_scorer.hpp"

namespace quarrix {

class TermWeight;

class TermQuery final : public Query {
 public:
  TermQuery(Term term, RecordOption option) : term_(std::move(term)), option_(option) {}

  const Term& term() const { return term_; }
  RecordOption record_option() const { return option_; }

  std::unique_ptr<Query> clone_query() const override { return std::make_unique<TermQuery>(term_, option_); }
  std::string fmt() const override { return "TermQuery(" + term_.to_string() + ")"; }
  Result<std::unique_ptr<QueryWeight>> weight(const ScoringMode& mode) const override;
  // The TermWeight itself (not the range fallback of a fast, non-indexed field).
  Result<std::unique_ptr<TermWeight>> term_weight(const ScoringMode& mode) const;
  void query_terms(TermVisitor visitor) const override { visitor(term_, false); }

 private:
  Term term_;
  RecordOption option_;
};

class TermWeight final : public QueryWeight {
 public:
  TermWeight(Term term, Bm25Weight weight, bool scoring_enabled, RecordOption option)
      : term_(std::move(term)), weight_(std::move(weight)), scoring_enabled_(scoring_enabled), option_(option) {}

  using Choice = std::variant<TermScorer, EmptyScorer, AllDocSet>;
  // The term's scorer for the segment: EmptyScorer when the term is absent, AllDocSet when scoring is
  // disabled and the term is in every document, TermScorer otherwise.
  Result<Choice> choose_scorer(const SegmentReader& reader, Score boost) const;
  // The term's postings scorer, or none when the segment lacks the term (never the all-documents
  // shortcut): what unions, intersections and block-max WAND hold by value.
  Result<std::optional<TermScorer>> term_scorer(const SegmentReader& reader, Score boost) const;

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<ScoreExplanation> explain(const SegmentReader& reader, DocId doc) const override;
  Result<std::uint32_t> count(const SegmentReader& reader) const override;
  Status for_each(const SegmentReader& reader, ScoreCallback callback) const override;
  Status for_each_no_score(const SegmentReader& reader, DocBufferCallback callback) const override;
  Status for_each_pruning(Score threshold, const SegmentReader& reader, PruningCallback callback) const override;

  const Term& term() const { return term_; }
  const Bm25Weight& bm25_weight() const { return weight_; }
  bool scoring_enabled() const { return scoring_enabled_; }

 private:
  Term term_;
  Bm25Weight weight_;
  bool scoring_enabled_;
  RecordOption option_;
};

// The loop that passes over blocks whose bound does not beat the threshold; every document of the
// other blocks is scored. Errors of the postings are returned after the walk ends.
Status for_each_pruning_term_scorer(Score threshold, TermScorer& scorer, PruningCallback callback);

// The error a term scorer met, as a QuarrixError.
Status term_scorer_status(const TermScorer& scorer);

}  // namespace quarrix
