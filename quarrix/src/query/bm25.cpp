/*
 * Computes BM25 weights and explains the scores made from them. for_terms gathers the token,
 * document and term counts, derives the average field length and the idf, and passes them to
 * create, which multiplies the idf by K1 + 1 and attaches the norm table. Scoring then needs only
 * a table lookup, one division and one multiplication. Misuse by the caller throws
 * std::logic_error, while failed or inconsistent statistics come back as an error result.
 */
#include "quarrix/src/query/bm25.hpp"

#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>

namespace quarrix {
namespace {

// BM25_K1 + 1. With a frequency of 1 in a field of average length the factor is 1 / (1.2 + 1), so
// this multiplier brings the score back to the idf, up to rounding.
constexpr float K1_PLUS_ONE = 2.2F;

// Every term of a field in one search shares the field's average length, so the last table built on
// this thread is handed out again for the same average (compared bit for bit).
std::shared_ptr<const Bm25Weight::NormCache> make_norm_cache(float average_fieldnorm) {
  thread_local std::uint32_t last_bits = 0;
  thread_local std::shared_ptr<const Bm25Weight::NormCache> last;
  const auto bits = std::bit_cast<std::uint32_t>(average_fieldnorm);
  // The null test matters on a thread's first call: last_bits starts at 0, which is also the bit
  // pattern of an average of 0.0. Comparing bits also lets a NaN average match itself.
  if (last && last_bits == bits) return last;
  auto cache = std::make_shared<Bm25Weight::NormCache>();
  for (std::size_t id = 0; id < 256; ++id) {
    // The entry is the part of the denominator that does not depend on the frequency. A field of
    // average length gives (0.75 + 0.25) * 1.2 = 1.2, and an empty one gives 0.25 * 1.2 = 0.3.
    const float length = static_cast<float>(FIELD_NORMS_TABLE[id]);
    (*cache)[id] = ((length * BM25_B) / average_fieldnorm + (1.0F - BM25_B)) * BM25_K1;
  }
  last = cache;
  last_bits = bits;
  return cache;
}

std::string field_text(Field field) { return "Field(" + std::to_string(field.field_id()) + ")"; }

}  // namespace

float bm25_idf(std::uint64_t doc_freq, std::uint64_t doc_count) {
  // The subtraction below is unsigned and would wrap to a huge count if n exceeded N.
  if (doc_freq > doc_count) {
    throw std::logic_error(std::to_string(doc_count) + " >= " + std::to_string(doc_freq));
  }
  const float x = (static_cast<float>(doc_count - doc_freq) + 0.5F) / (static_cast<float>(doc_freq) + 0.5F);
  // Adding 1 keeps the idf from going negative for common terms. With N = 10, n = 1 gives ln(1 +
  // 9.5 / 1.5), about 1.99, and n = 10 gives ln(1 + 0.5 / 10.5), about 0.05.
  return std::log(x + 1.0F);
}

Result<Bm25Weight> Bm25Weight::for_terms(const Bm25StatisticsSource& statistics, std::span<const Term> terms) {
  if (terms.empty()) throw std::logic_error("Bm25 requires at least one term");
  const Field field = terms.front().field();
  for (const Term& term : terms.subspan(1)) {
    if (term.field() != field) {
      throw std::logic_error("assertion `left == right` failed: All terms must belong to the same field.\n  left: " +
                             field_text(term.field()) + "\n right: " + field_text(field));
    }
  }
  auto tokens = statistics.total_num_tokens(field);
  if (!tokens) return fail(std::move(tokens.error()));
  auto docs = statistics.total_num_docs();
  if (!docs) return fail(std::move(docs.error()));
  const float average_fieldnorm = static_cast<float>(*tokens) / static_cast<float>(*docs);
  // Document frequencies come from the term dictionaries' bytes: one above the document count is
  // damage, reported before bm25_idf would take it for a broken invariant.
  const auto checked_doc_freq = [&](const Term& term) -> Result<std::uint64_t> {
    auto n = statistics.doc_freq(term);
    if (!n) return fail(std::move(n.error()));
    if (*n > *docs) {
      return fail(QuarrixError::data_corruption("a term's document frequency " + std::to_string(*n) +
                                                " exceeds the " + std::to_string(*docs) + " documents of the index"));
    }
    return *n;
  };
  // A single term takes its own path so that its explanation can list n and N; for several terms
  // only the summed idf is kept.
  if (terms.size() == 1) {
    auto n = checked_doc_freq(terms.front());
    if (!n) return fail(std::move(n.error()));
    return for_one_term(*n, *docs, average_fieldnorm);
  }
  float idf_sum = 0.0F;
  for (const Term& term : terms) {
    auto n = checked_doc_freq(term);
    if (!n) return fail(std::move(n.error()));
    idf_sum += bm25_idf(*n, *docs);
  }
  return create(ScoreExplanation("idf", idf_sum), average_fieldnorm);
}

Bm25Weight Bm25Weight::for_one_term(std::uint64_t doc_freq, std::uint64_t doc_count, float average_fieldnorm) {
  const float idf = bm25_idf(doc_freq, doc_count);
  ScoreExplanation explanation("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", idf);
  explanation.add_const("n, number of docs containing this term", static_cast<float>(doc_freq));
  explanation.add_const("N, total number of docs", static_cast<float>(doc_count));
  return create(std::move(explanation), average_fieldnorm);
}

Bm25Weight Bm25Weight::create(ScoreExplanation idf_explanation, float average_fieldnorm) {
  // The value must be read before the explanation is moved into shared ownership on the next line.
  const float weight = idf_explanation.value() * K1_PLUS_ONE;
  return Bm25Weight(std::make_shared<const ScoreExplanation>(std::move(idf_explanation)), weight,
                    make_norm_cache(average_fieldnorm), average_fieldnorm);
}

Bm25Weight Bm25Weight::boost_by(float boost) const {
  // Boosts accumulate by multiplication: 2 and then 3 gives six times the weight. The idf
  // explanation keeps its unboosted value.
  return Bm25Weight(idf_explanation_, weight_ * boost, cache_, average_fieldnorm_);
}

ScoreExplanation Bm25Weight::explain(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
  const float tf = static_cast<float>(term_freq);
  // Same expression as tf_factor, so the explained value agrees with score() for the same
  // arguments. A frequency of 0 gives 0.
  const float factor = tf / ((*cache_)[fieldnorm_id] + tf);
  ScoreExplanation tf_node("freq / (freq + k1 * (1 - b + b * dl / avgdl))", factor);
  tf_node.add_const("freq, occurrences of term within document", tf);
  tf_node.add_const("k1, term saturation parameter", BM25_K1);
  tf_node.add_const("b, length normalization parameter", BM25_B);
  tf_node.add_const("dl, length of field", static_cast<float>(FIELD_NORMS_TABLE[fieldnorm_id]));
  tf_node.add_const("avgdl, average length of field", average_fieldnorm_);
  ScoreExplanation result("TermQuery, product of...", weight_ * factor);
  result.add_const("(K1+1)", K1_PLUS_ONE);
  // The idf tree is shared between boosted copies, so the result receives a clone and leaves the
  // original intact.
  if (idf_explanation_) result.add_detail(idf_explanation_->clone());
  result.add_detail(std::move(tf_node));
  return result;
}

}  // namespace quarrix
