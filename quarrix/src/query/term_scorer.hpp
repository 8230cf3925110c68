#pragma once
// The cursor and BM25 scorer of one term in one segment: documents are decoded 128 at a time, `seek`
// tries the next slot before searching the block, and skip entries give block-level score bounds so
// that pruning passes over blocks without decoding them. The class is final: unions, intersections
// and block-max WAND hold term scorers by value and call them without indirection.
//
// Damaged postings bytes end the cursor (it then stands on TERMINATED_DOC) and leave their error in
// `error()`; the loops that drive a term scorer report it instead of a partial result.

#include <array>
#include <cstdint>
#include <optional>

#include "quarrix/src/error/io_error.hpp"
#include "quarrix/src/fieldnorm/fieldnorm_reader.hpp"
#include "quarrix/src/postings/block_segment_postings.hpp"
#include "quarrix/src/query/bm25.hpp"
#include "quarrix/src/query/scorer.hpp"

namespace quarrix {

class TermScorer final : public Scorer {
 public:
  // `postings` stands on its first block; `fieldnorms` covers every document the postings can hold.
  TermScorer(BlockSegmentPostings postings, FieldNormReader fieldnorms, Bm25Weight weight)
      : postings_(std::move(postings)), fieldnorms_(std::move(fieldnorms)), weight_(std::move(weight)) {}

  DocId advance() override {
    if (slot_ == 127) {
      next_block();
    } else {
      ++slot_;
    }
    return doc();
  }
  DocId seek(DocId target) override {
    const auto& docs = postings_.doc_slots();
    if (docs[slot_] >= target) return docs[slot_];
    slot_ = (slot_ < 126 ? slot_ : 126) + 1;
    if (docs[slot_] >= target) return docs[slot_];
    return block_seek(target);
  }
  SeekOutcome seek_exact(DocId target) override;
  std::size_t fill_buffer(DocBuffer buffer) override;
  DocId doc() const override { return postings_.doc_slots()[slot_]; }
  std::uint32_t size_hint() const override { return postings_.doc_freq(); }
  std::uint64_t cost() const override { return postings_.doc_freq(); }
  Score score() override { return weight_.score(fieldnorm_id(), term_freq()); }

  std::uint32_t term_freq() const { return postings_.freq_slots()[slot_]; }
  std::uint8_t fieldnorm_id() const { return fieldnorms_.fieldnorm_id(doc()); }
  std::uint32_t doc_freq() const { return postings_.doc_freq(); }

  // An upper bound of the scores in the current skip block (cached until the block changes).
  float block_max_score();
  // The last document of the current skip block; TERMINATED_DOC in the final partial block.
  DocId last_doc_in_block() const { return postings_.skip_reader().last_doc_in_block(); }
  // Moves the skip reader until the current block ends at or after `target`, without decoding. The
  // current document is stale afterwards until the next `seek`.
  void shallow_seek(DocId target);
  // A bound of every score of the term, whatever the fieldnorm and the frequency: tf / (norm + tf)
  // stays below 1, so the scores of a positive weight stay below the weight (and a negative weight's
  // below 0). The longest-field score of the BM25 weight is not one: a short field (or a field without
  // norms, scored as length 1) with a high frequency scores above it.
  float max_score() const { return weight_.weight() > 0.0F ? weight_.weight() : 0.0F; }
  // Whether the current block's documents are decoded.
  bool block_loaded() const { return postings_.loaded(); }
  const Bm25Weight& bm25_weight() const { return weight_; }
  // The BM25 explanation of the current document.
  ScoreExplanation explain() const { return weight_.explain(fieldnorm_id(), term_freq()); }

  const std::optional<IoError>& error() const { return error_; }

 private:
  void next_block();
  DocId block_seek(DocId target);
  void fail_with(IoError error);
  float basic_block_bound();

  BlockSegmentPostings postings_;
  std::size_t slot_ = 0;
  FieldNormReader fieldnorms_;
  Bm25Weight weight_;
  std::optional<float> block_max_;
  std::optional<float> basic_bound_;
  std::optional<IoError> error_;
};

}  // namespace quarrix
