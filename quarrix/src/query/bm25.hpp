#pragma once
// BM25: the constants of one list of terms of one field for one searcher, the per-document score,
// the block upper bound used for pruning and the explanation tree of a score. Everything that depends
// on the field length is folded into a 256-entry norm cache built once and shared by every scorer.
//
// All arithmetic is f32 in a fixed order so that scores are reproducible bit for bit; the library is
// built without floating-point contraction.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/fieldnorm/fieldnorm_table.hpp"
#include "quarrix/src/query/bm25_statistics.hpp"
#include "quarrix/src/query/explanation.hpp"

namespace quarrix {

// The field length of each fieldnorm id.
inline constexpr const std::array<std::uint32_t, 256>& FIELD_NORMS_TABLE = kFieldNormTable;

inline constexpr float BM25_K1 = 1.2F;
inline constexpr float BM25_B = 0.75F;

// idf = ln(1 + (N - n + 0.5) / (n + 0.5)) in f32; n must not exceed N (an internal fault otherwise).
float bm25_idf(std::uint64_t doc_freq, std::uint64_t doc_count);

class Bm25Weight {
 public:
  using NormCache = std::array<float, 256>;

  // A weight for one or several terms of one field. The list must not be empty and its terms must
  // share a field (internal faults otherwise); errors of the statistics are returned unchanged.
  static Result<Bm25Weight> for_terms(const Bm25StatisticsSource& statistics, std::span<const Term> terms);
  static Bm25Weight for_one_term(std::uint64_t doc_freq, std::uint64_t doc_count, float average_fieldnorm);
  // weight = the explanation's value × 2.2; the explanation becomes the idf explanation.
  static Bm25Weight create(ScoreExplanation idf_explanation, float average_fieldnorm);

  // A copy whose weight is multiplied by `boost`; the norm cache is shared.
  Bm25Weight boost_by(float boost) const;

  float tf_factor(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
    const float tf = static_cast<float>(term_freq);
    return tf / ((*cache_)[fieldnorm_id] + tf);
  }
  float score(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
    return tf_factor(fieldnorm_id, term_freq) * weight_;
  }
  // The score of the longest field with the largest frequency: a bound for blocks not decoded.
  float max_score() const { return score(255, 2013265944U); }
  ScoreExplanation explain(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const;

  float weight() const { return weight_; }
  float average_fieldnorm() const { return average_fieldnorm_; }
  // The idf explanation, shared by every boosted copy; null when there is none.
  const ScoreExplanation* idf_explanation() const { return idf_explanation_.get(); }
  const NormCache& norm_cache() const { return *cache_; }

 private:
  Bm25Weight(std::shared_ptr<const ScoreExplanation> idf_explanation, float weight,
             std::shared_ptr<const NormCache> cache, float average_fieldnorm)
      : idf_explanation_(std::move(idf_explanation)),
        weight_(weight),
        cache_(std::move(cache)),
        average_fieldnorm_(average_fieldnorm) {}

  // Shared: scorers take a boosted copy of the weight per segment.
  std::shared_ptr<const ScoreExplanation> idf_explanation_;
  float weight_;
  std::shared_ptr<const NormCache> cache_;
  float average_fieldnorm_;
};

}  // namespace quarrix
