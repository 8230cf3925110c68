/*
 * Checks BM25 term weighting against values worked out in plain float arithmetic. Each weight is
 * built by Bm25Weight::for_terms from a fake statistics source whose token, document and per-term
 * counts the test sets first. The weight's scores, top score and explanation tree are then
 * compared, for the most part with exact float equality, so the expected expressions must keep the
 * order of operations of the code under test. The last test separates failures returned as error
 * values from broken caller contracts, which throw std::logic_error.
 */
#include "quarrix/src/query/bm25.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>

namespace quarrix {
namespace {

// Serves counts straight from public members. Frequencies are keyed by Term::to_string(), so a
// test must store them under that same string; a term without an entry is an error, not a
// frequency of 0.
class FakeStatistics final : public Bm25StatisticsSource {
 public:
  Result<std::uint64_t> total_num_tokens(Field) const override {
    if (fail_tokens) return fail(QuarrixError::system_error("tokens unavailable"));
    return tokens;
  }
  Result<std::uint64_t> total_num_docs() const override { return docs; }
  Result<std::uint64_t> doc_freq(const Term& term) const override {
    auto it = freqs.find(term.to_string());
    if (it == freqs.end()) return fail(QuarrixError::system_error("no freq"));
    return it->second;
  }
  std::uint64_t tokens = 0;
  std::uint64_t docs = 0;
  std::map<std::string, std::uint64_t> freqs;
  bool fail_tokens = false;
};

TEST(Bm25, FieldNormTableRows) {
  // In these rows ids up to 40 equal their length; from 41 on an id stands for a longer length, as
  // 41 does for 42.
  const std::pair<int, std::uint32_t> rows[] = {{0, 0},      {39, 39},       {40, 40},          {41, 42},
                                                {48, 56},    {56, 88},       {64, 152},         {128, 32792},
                                                {200, 16777240}, {255, 2013265944}};
  for (auto [id, length] : rows) EXPECT_EQ(FIELD_NORMS_TABLE[id], length) << id;
  // Floats of this size are 128 apart, so 2013265944 rounds down by 24. The top score below is
  // written with the rounded number.
  EXPECT_EQ(static_cast<float>(FIELD_NORMS_TABLE[255]), 2013265920.0F);
}

TEST(Bm25, IdfEdgesAndInconsistentCounts) {
  // A term in no document: 10.5 / 0.5 + 1 = 22, so the idf is ln 22, about 3.09.
  EXPECT_EQ(bm25_idf(0, 10), std::log((10.0F + 0.5F) / 0.5F + 1.0F));
  EXPECT_EQ(bm25_idf(10, 10), std::log(0.5F / 10.5F + 1.0F));
  // The + 1 inside the logarithm keeps the idf of a term found in every document positive:
  // ln(1.0476) is about 0.047, while ln(0.0476) would be negative.
  EXPECT_GT(bm25_idf(10, 10), 0.0F);
  try {
    bm25_idf(11, 10);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "10 >= 11");
  }
}

TEST(Bm25, OneTermWeightScoresAndExplains) {
  FakeStatistics stats;
  stats.tokens = 1000;
  stats.docs = 300;
  const Term term = Term::from_field_text(Field(2), "x");
  stats.freqs[term.to_string()] = 17;
  auto w = Bm25Weight::for_terms(stats, std::span<const Term>(&term, 1));
  ASSERT_TRUE(w);
  const float avgdl = 1000.0F / 300.0F;
  // 283 is 300 documents less the 17 that hold the term, giving ln(17.2), about 2.845.
  const float idf = std::log((283.0F + 0.5F) / (17.0F + 0.5F) + 1.0F);
  EXPECT_EQ(w->average_fieldnorm(), avgdl);
  EXPECT_EQ(w->weight(), idf * 2.2F);
  // id 45 is length 50; the score follows the documented f32 order exactly.
  volatile float norm = ((50.0F * 0.75F) / avgdl + 0.25F) * 1.2F;
  // The volatile floats round each step to 32 bits, which the exact comparison needs. Here the
  // norm is (37.5 / 3.333 + 0.25) * 1.2 = 13.8 and the factor 3 / 16.8, about 0.179.
  volatile float factor = 3.0F / (norm + 3.0F);
  EXPECT_EQ(w->score(45, 3), factor * (idf * 2.2F));
  EXPECT_EQ(w->score(45, 0), 0.0F);
  // The top score takes id 255 and uses its length as the term frequency too. The norm is then
  // about 0.27 of that length, so the factor is about 1 / 1.27 = 0.787.
  EXPECT_EQ(w->max_score(), (2013265920.0F / (w->norm_cache()[255] + 2013265920.0F)) * w->weight());

  const ScoreExplanation e = w->explain(45, 3);
  EXPECT_EQ(e.description(), "TermQuery, product of...");
  EXPECT_EQ(e.value(), w->score(45, 3));
  ASSERT_EQ(e.details()->size(), 3u);
  const auto& d = *e.details();
  EXPECT_EQ(d[0].description(), "(K1+1)");
  EXPECT_EQ(d[0].value(), 2.2F);
  EXPECT_EQ(d[1].description(), "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))");
  ASSERT_EQ(d[1].details()->size(), 2u);
  EXPECT_EQ((*d[1].details())[0].description(), "n, number of docs containing this term");
  EXPECT_EQ((*d[1].details())[0].value(), 17.0F);
  EXPECT_EQ((*d[1].details())[1].description(), "N, total number of docs");
  EXPECT_EQ((*d[1].details())[1].value(), 300.0F);
  const std::vector<std::pair<std::string, float>> tf_children = {
      {"freq, occurrences of term within document", 3.0F},
      {"k1, term saturation parameter", 1.2F},
      {"b, length normalization parameter", 0.75F},
      {"dl, length of field", 50.0F},
      {"avgdl, average length of field", avgdl}};
  EXPECT_EQ(d[2].description(), "freq / (freq + k1 * (1 - b + b * dl / avgdl))");
  ASSERT_EQ(d[2].details()->size(), tf_children.size());
  for (std::size_t i = 0; i < tf_children.size(); ++i) {
    EXPECT_EQ((*d[2].details())[i].description(), tf_children[i].first);
    EXPECT_EQ((*d[2].details())[i].value(), tf_children[i].second);
  }

  // A boosted copy doubles scores and the top value; the constants and the idf stay.
  const Bm25Weight boosted = w->boost_by(2.0F);
  EXPECT_EQ(boosted.score(45, 3), w->score(45, 3) * 2.0F);
  const ScoreExplanation be = boosted.explain(45, 3);
  EXPECT_EQ(be.value(), e.value() * 2.0F);
  EXPECT_EQ((*be.details())[0].value(), 2.2F);
  EXPECT_EQ((*be.details())[1].value(), d[1].value());
  // Comparing addresses shows that boosting shares the norm cache instead of building another.
  EXPECT_EQ(&boosted.norm_cache(), &w->norm_cache());
}

TEST(Bm25, SeveralTermsSumTheirIdfs) {
  FakeStatistics stats;
  stats.tokens = 90;
  stats.docs = 30;
  std::vector<Term> terms;
  for (int i = 0; i < 3; ++i) {
    terms.push_back(Term::from_field_text(Field(0), "t" + std::to_string(i)));
    stats.freqs[terms.back().to_string()] = 3 + i;
  }
  auto w = Bm25Weight::for_terms(stats, terms);
  ASSERT_TRUE(w);
  // Float addition depends on order, so the sum starts at 0 and follows the order of the terms.
  const float sum = (0.0F + bm25_idf(3, 30)) + bm25_idf(4, 30) + bm25_idf(5, 30);
  EXPECT_EQ(w->idf_explanation()->description(), "idf");
  EXPECT_EQ(w->idf_explanation()->value(), sum);
  EXPECT_FALSE(w->idf_explanation()->details().has_value());
  EXPECT_EQ(w->weight(), sum * 2.2F);
}

TEST(Bm25, StatisticsErrorsAndBrokenContracts) {
  FakeStatistics stats;
  stats.docs = 10;
  const Term a = Term::from_field_text(Field(0), "a");
  const Term b = Term::from_field_text(Field(1), "b");
  auto missing = Bm25Weight::for_terms(stats, std::span<const Term>(&a, 1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no freq");
  stats.fail_tokens = true;
  // The frequency of "a" is still missing too, so this message also shows that the token count's
  // failure is the one reported first.
  EXPECT_EQ(Bm25Weight::for_terms(stats, std::span<const Term>(&a, 1)).error().message(), "tokens unavailable");
  // An empty term list throws even though the statistics would fail as well.
  EXPECT_THROW(Bm25Weight::for_terms(stats, std::span<const Term>()), std::logic_error);
  const std::vector<Term> mixed = {a, b};
  try {
    (void)Bm25Weight::for_terms(stats, mixed);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("All terms must belong to the same field."), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("left: Field(1)"), std::string::npos);
  }
}

}  // namespace
}  // namespace quarrix
