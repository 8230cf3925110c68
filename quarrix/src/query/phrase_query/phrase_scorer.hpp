#pragma once
// The scorer of a phrase in one segment: the intersection of the terms' positioned postings (rarest
// first), then, for each common document, a comparison of the terms' shifted positions. A term at
// offset o of a phrase whose largest offset is M (plus an extra offset) reads its positions raised by
// M - o, so an exact occurrence starting at s puts every term at s + M; with a slop, each candidate
// carries the slop it has used so far and terms may stand that far apart.
//
// With a BM25 weight the document's score uses the number of phrase matches as its term frequency;
// without one every match scores 1.0 and only the existence of a match is decided.

#include <cstdint>
#include <optional>
#include <vector>

#include "quarrix/src/fieldnorm/fieldnorm_reader.hpp"
#include "quarrix/src/query/bm25.hpp"
#include "quarrix/src/query/function_ref.hpp"
#include "quarrix/src/query/intersection.hpp"
#include "quarrix/src/query/phrase_query/positioned_postings.hpp"
#include "quarrix/src/query/scorer.hpp"

namespace quarrix {

// The largest slop a phrase may have: used slops are kept in one byte per candidate position.
inline constexpr std::uint32_t MAX_PHRASE_SLOP = 255;

class PhraseScorer final : public Scorer {
 public:
  using Members = Intersection<PositionedPostings, PositionedPostings>;

  // `terms` in phrase order, at least two; `slop` at most MAX_PHRASE_SLOP; `num_docs` is the segment's
  // max_doc. The extra offset moves every shifted position further (the phrase-prefix scorer's use).
  // The scorer stands on its first match (or TERMINATED_DOC) once built.
  PhraseScorer(std::vector<std::pair<std::size_t, PositionedPostings>> terms, std::optional<Bm25Weight> weight,
               FieldNormReader fieldnorms, std::uint32_t slop, std::uint32_t extra_offset, std::uint32_t num_docs);

  DocId advance() override;
  DocId seek(DocId target) override;
  SeekOutcome seek_exact(DocId target) override;
  DocId doc() const override { return members_.doc(); }
  std::uint32_t size_hint() const override;
  std::uint64_t cost() const override;
  Score score() override;

  // Phrase matches in the current document (written only with a BM25 weight).
  std::uint32_t phrase_count() const { return phrase_count_; }
  std::uint8_t fieldnorm_id() const { return fieldnorms_.fieldnorm_id(doc()); }
  const std::optional<Bm25Weight>& weight() const { return weight_; }
  // After a match: the shifted positions that were still candidates before the last term, and the
  // last term's shifted positions.
  std::vector<std::uint32_t>& candidate_positions() { return candidate_positions_; }
  std::vector<std::uint32_t>& term_positions() { return term_positions_; }

  // The first error of a member's postings or positions; the scorer ends when one occurs.
  const IoError* read_error() const override { return members_.read_error(); }
  bool failed() const { return failed_; }

  // The top-k walk: a common document whose score cannot beat the threshold even if every occurrence
  // of its rarest term were a phrase match is passed over without reading positions.
  void for_each_pruning(Score threshold, FunctionRef<Score(DocId, Score)> callback);

 private:
  bool phrase_match();
  bool read_member(std::size_t i, std::vector<std::uint32_t>& out);
  PositionedPostings& member(std::size_t i);
  std::uint32_t carry(bool writing);
  void emit(std::uint32_t position, std::uint8_t slop);
  DocId end_on_error();

  Members members_;
  std::size_t num_terms_;
  std::vector<std::uint32_t> candidate_positions_;
  std::vector<std::uint32_t> term_positions_;
  std::vector<std::uint8_t> candidate_slops_;
  std::vector<std::uint32_t> scratch_positions_;
  std::vector<std::uint8_t> scratch_slops_;
  std::uint32_t phrase_count_ = 0;
  FieldNormReader fieldnorms_;
  std::optional<Bm25Weight> weight_;
  std::uint32_t slop_;
  bool failed_ = false;
};

}  // namespace quarrix
