#pragma once
// The phrase query: terms of one field at given offsets, matched exactly (slop 0) or displaced by at
// most a slop, ranked with BM25 over all its terms and the number of phrase matches as frequency.
// The field must record positions.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quarrix/src/fieldnorm/fieldnorm_reader.hpp"
#include "quarrix/src/query/bm25.hpp"
#include "quarrix/src/query/phrase_query/phrase_scorer.hpp"
#include "quarrix/src/query/query.hpp"
#include "quarrix/src/schema/field_entry.hpp"

namespace quarrix {

class SegmentReader;

// (offset within the phrase, term)
using PhraseTerm = std::pair<std::size_t, Term>;

class PhraseQuery final : public Query {
 public:
  // At least two terms of one field (internal faults otherwise), sorted by offset keeping the input
  // order of equal offsets. A slop above MAX_PHRASE_SLOP is InvalidArgument.
  static Result<PhraseQuery> create(std::vector<PhraseTerm> terms, std::uint32_t slop = 0);

  Field field() const { return field_; }
  const std::vector<PhraseTerm>& phrase_terms() const { return terms_; }
  std::uint32_t slop() const { return slop_; }

  std::unique_ptr<Query> clone_query() const override { return std::make_unique<PhraseQuery>(*this); }
  std::string fmt() const override;
  Result<std::unique_ptr<QueryWeight>> weight(const ScoringMode& mode) const override;
  void query_terms(TermVisitor visitor) const override;

 private:
  PhraseQuery(Field field, std::vector<PhraseTerm> terms, std::uint32_t slop)
      : field_(field), terms_(std::move(terms)), slop_(slop) {}

  Field field_;
  std::vector<PhraseTerm> terms_;
  std::uint32_t slop_;
};

class PhraseWeight final : public QueryWeight {
 public:
  PhraseWeight(std::vector<PhraseTerm> terms, std::optional<Bm25Weight> weight, std::uint32_t slop)
      : terms_(std::move(terms)), weight_(std::move(weight)), slop_(slop) {}

  // The segment's phrase scorer; none when a term is missing from the segment.
  Result<std::optional<PhraseScorer>> phrase_scorer(const SegmentReader& reader, Score boost) const;

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<ScoreExplanation> explain(const SegmentReader& reader, DocId doc) const override;
  // Passes over documents whose bound cannot beat the threshold (PhraseScorer::for_each_pruning).
  Status for_each_pruning(Score threshold, const SegmentReader& reader, PruningCallback callback) const override;

 private:
  std::vector<PhraseTerm> terms_;
  std::optional<Bm25Weight> weight_;
  std::uint32_t slop_;
};

// Helpers shared by the phrase and phrase-prefix queries.

// Sorts by offset (stable) and checks that every term shares the first term's field.
Field sort_phrase_terms(std::vector<PhraseTerm>& terms);
// "PhraseQuery"-style text of one (offset, term) pair: "(3, Term(...))".
std::string phrase_term_text(const PhraseTerm& term);
// SchemaError unless the entry is a text or JSON field that records positions.
Status check_phrase_field(const FieldEntry& entry);
// For a phrase over `field`: checks the field as above, then the BM25 weight of its terms when `mode`
// scores (nothing otherwise).
Result<std::optional<Bm25Weight>> phrase_bm25_weight(const ScoringMode& mode, Field field,
                                                     const std::vector<PhraseTerm>& phrase_terms);
// The field's stored norms when scoring and the segment has them, else id 1 for every document.
Result<FieldNormReader> phrase_fieldnorms(const SegmentReader& reader, Field field, bool scoring);
// The term's positioned postings in the segment; none when the segment's dictionary lacks it.
Result<std::optional<PositionedPostings>> open_positioned_postings(const SegmentReader& reader, const Term& term);

}  // namespace quarrix
