#pragma once
// The phrase-prefix query: fixed terms at their offsets (exactly, no slop) followed by a term that
// begins with a prefix, the pair with the largest offset. Each segment expands the prefix into at
// most `max_expansions` keys of its dictionary (ascending byte order); a document matches when one of
// them stands at the prefix's own offset relative to the fixed terms (offsets skipped by the query,
// such as removed stopwords, stay gaps). Without fixed terms the query is a prefix search over the
// first `max_expansions` keys.
//
// Scores: BM25 over the fixed terms with the number of prefix hits in the document as frequency,
// multiplied by the boost; 1.0 without scoring. Explanations show the same value and frequency.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quarrix/src/query/phrase_query/phrase_query.hpp"

namespace quarrix {

class PhrasePrefixQuery final : public Query {
 public:
  static constexpr std::uint32_t DEFAULT_MAX_EXPANSIONS = 50;

  // At least one pair, all of one field (internal faults otherwise).
  explicit PhrasePrefixQuery(std::vector<PhraseTerm> terms);

  Field field() const { return field_; }
  const std::vector<PhraseTerm>& phrase_terms() const { return terms_; }
  const PhraseTerm& prefix() const { return prefix_; }
  std::uint32_t max_expansions() const { return max_expansions_; }

  std::unique_ptr<Query> clone_query() const override { return std::make_unique<PhrasePrefixQuery>(*this); }
  std::string fmt() const override;
  Result<std::unique_ptr<QueryWeight>> weight(const ScoringMode& mode) const override;
  void query_terms(TermVisitor visitor) const override;

 private:
  Field field_;
  std::vector<PhraseTerm> terms_;
  PhraseTerm prefix_;
  std::uint32_t max_expansions_ = DEFAULT_MAX_EXPANSIONS;
};

class PhrasePrefixScorer;

class PhrasePrefixWeight final : public QueryWeight {
 public:
  PhrasePrefixWeight(std::vector<PhraseTerm> terms, PhraseTerm prefix, std::uint32_t max_expansions,
                     std::optional<Bm25Weight> weight)
      : terms_(std::move(terms)), prefix_(std::move(prefix)), max_expansions_(max_expansions), weight_(std::move(weight)) {}

  // The segment's scorer; none when a fixed term is missing from the segment.
  Result<std::unique_ptr<PhrasePrefixScorer>> phrase_prefix_scorer(const SegmentReader& reader, Score boost) const;

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<ScoreExplanation> explain(const SegmentReader& reader, DocId doc) const override;

 private:
  std::vector<PhraseTerm> terms_;
  PhraseTerm prefix_;
  std::uint32_t max_expansions_;
  std::optional<Bm25Weight> weight_;
};

}  // namespace quarrix
