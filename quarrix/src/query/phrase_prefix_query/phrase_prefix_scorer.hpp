#pragma once
// The scorer of a phrase-prefix query in one segment. Candidates come from the fixed terms alone: the
// one term's positioned postings, or a phrase scorer over two or more. On a candidate, the expansion
// cursors that reach it read their positions, and each expansion standing at the prefix's place of an
// occurrence of the fixed terms counts one prefix hit.

#include <cstdint>
#include <optional>
#include <vector>

#include "quarrix/src/fieldnorm/fieldnorm_reader.hpp"
#include "quarrix/src/query/bm25.hpp"
#include "quarrix/src/query/phrase_query/phrase_scorer.hpp"
#include "quarrix/src/query/phrase_query/positioned_postings.hpp"
#include "quarrix/src/query/scorer.hpp"

namespace quarrix {

class PhrasePrefixScorer final : public Scorer {
 public:
  // One fixed term: its postings read with shift `term_shift`.
  PhrasePrefixScorer(PositionedPostings term, std::uint32_t term_shift, std::vector<PositionedPostings> expansions,
                     std::optional<Bm25Weight> weight, FieldNormReader fieldnorms);
  // Two or more fixed terms: a phrase scorer whose shifted positions put the prefix's place at shift 0
  // of the expansions.
  PhrasePrefixScorer(PhraseScorer phrase, std::vector<PositionedPostings> expansions);

  DocId advance() override;
  DocId seek(DocId target) override;
  SeekOutcome seek_exact(DocId target) override;
  DocId doc() const override;
  std::uint32_t size_hint() const override;
  Score score() override;

  // Prefix hits of the current document.
  std::uint32_t prefix_hit_count() const { return prefix_hit_count_; }
  std::uint8_t fieldnorm_id() const;
  const IoError* read_error() const override;

 private:
  void settle();
  bool count_prefix_hits();
  DocId move_anchor(DocId target, bool seek);
  const std::optional<Bm25Weight>& weight() const;

  std::optional<PositionedPostings> term_;
  std::uint32_t term_shift_ = 0;
  std::vector<std::uint32_t> anchor_positions_;
  bool anchor_read_ = false;
  std::optional<PhraseScorer> phrase_;
  std::vector<PositionedPostings> expansions_;
  std::vector<std::uint32_t> suffix_positions_;
  std::uint32_t prefix_hit_count_ = 0;
  std::optional<Bm25Weight> weight_;  // the single-term form's; the phrase scorer holds its own
  FieldNormReader fieldnorms_;
  std::optional<IoError> error_;
  bool failed_ = false;  // a position read failed: the walk ends
};

}  // namespace quarrix
