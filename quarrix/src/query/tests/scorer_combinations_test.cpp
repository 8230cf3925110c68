// Intersections, unions, minimum-match disjunctions, exclusions and required-with-optional scorers
// against set algebra on random postings.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "quarrix/src/query/exclusion.hpp"
#include "quarrix/src/query/intersection.hpp"
#include "quarrix/src/query/tests/reference_check.hpp"
#include "quarrix/src/query/tests/vec_scorer.hpp"
#include "quarrix/src/query/union/buffered_union.hpp"
#include "quarrix/src/query/union/minimum_match_disjunction.hpp"
#include "quarrix/src/query/weight.hpp"

namespace quarrix {
namespace {

using testing::check_walk;
using testing::Postings;
using testing::random_postings;
using testing::Reference;
using testing::VecScorer;
using testing::walk_all;

using Boxed = std::unique_ptr<Scorer>;

// Builds one VecScorer per list, in list order, behind Scorer pointers. The lists are taken by
// const reference, so a test can build several scorers and the reference result from the same
// postings.
std::vector<Boxed> boxed(const std::vector<Postings>& lists) {
  std::vector<Boxed> out;
  for (const auto& l : lists) out.push_back(std::make_unique<VecScorer>(l));
  return out;
}
// Gives the same members as boxed, but as concrete VecScorer values in one vector, for the
// templates that hold their members by value.
std::vector<VecScorer> by_value(const std::vector<Postings>& lists) {
  std::vector<VecScorer> out;
  for (const auto& l : lists) out.emplace_back(l);
  return out;
}

// Documents held by at least `minimum` lists, with the sum of their scores.
Reference at_least(const std::vector<Postings>& lists, std::size_t minimum) {
  // Holds a count and a running sum per document. The map creates a missing entry as zero and 0.0,
  // so the first list to hold a document needs no special case. A list must not repeat a document,
  // or it would count twice.
  std::map<DocId, std::pair<std::size_t, Score>> seen;
  for (const auto& l : lists) {
    for (auto [d, s] : l) {
      seen[d].first++;
      seen[d].second += s;
    }
  }
  Reference out;
  for (auto [d, e] : seen) {
    // A minimum of 1 gives the union and a minimum of lists.size() gives the intersection, so one
    // helper serves every kind of combination tested here.
    if (e.first >= minimum) out[d] = e.second;
  }
  return out;
}

std::vector<Postings> random_lists(std::mt19937& rng, std::size_t n, DocId max_doc) {
  std::vector<Postings> lists;
  for (std::size_t i = 0; i < n; ++i) {
    // The density is drawn anew for every list, so sparse and dense members meet in one
    // combination. At 0.001 and a small max_doc a list is often empty, which brings in members
    // that are exhausted from the start.
    const double density = std::array{0.001, 0.02, 0.2, 0.7}[rng() % 4];
    lists.push_back(random_postings(rng, max_doc, density));
  }
  return lists;
}

TEST(Intersection, MatchesSetIntersectionOnRandomPostings) {
  std::mt19937 rng(1);
  for (int round = 0; round < 150; ++round) {
    const DocId max_doc = 1 + rng() % 20000;
    const auto lists = random_lists(rng, 2 + rng() % 4, max_doc);
    const Reference want = at_least(lists, lists.size());
    // Polymorphic, then led by two members held by value.
    auto poly = intersect_docsets<VecScorer>(boxed(lists), max_doc);
    // An intersection without documents must already collapse to an EmptyScorer when it is built.
    // The round ends here because the type checks below hold only for a non-empty result.
    if (want.empty()) {
      EXPECT_TRUE(scorer_is<EmptyScorer>(*poly));
      continue;
    }
    // A failed ASSERT inside check_walk returns only from the function it sits in. The wrapper
    // turns that into an end of this test, so later rounds do not run on a broken scorer.
    ASSERT_NO_FATAL_FAILURE(check_walk(*poly, want, rng, max_doc));
    // Built again from the same lists because the walk above has used up the first scorer. The
    // generator has moved on as well, so this walk takes other steps.
    auto led = intersect_docsets<VecScorer>(boxed(lists), max_doc);
    EXPECT_TRUE((scorer_is<Intersection<VecScorer, Boxed>>(*led)));
    ASSERT_NO_FATAL_FAILURE(check_walk(*led, want, rng, max_doc));
    auto same_type = Intersection<VecScorer, VecScorer>::create(by_value(lists), max_doc);
    EXPECT_EQ(walk_all(same_type).size(), want.size());
  }
}

TEST(Intersection, ShapesAndEstimates) {
  // Empty list, one scorer unwrapped, disjoint members give an EmptyScorer.
  EXPECT_TRUE(scorer_is<EmptyScorer>(*intersect_docsets<VecScorer>({}, 10)));
  std::vector<Boxed> one = boxed({{{3, 1.0F}}});
  // The address is noted before the vector is moved away. Comparing pointers then proves that a
  // single scorer comes back as the same object, not inside a wrapper.
  Scorer* const only = one[0].get();
  EXPECT_EQ(intersect_docsets<VecScorer>(std::move(one), 10).get(), only);
  EXPECT_TRUE(scorer_is<EmptyScorer>(*intersect_docsets<VecScorer>(boxed({{{1, 1.0F}}, {{2, 1.0F}}}), 10)));
  // A non-term member among the two cheapest gives the polymorphic instance.
  std::vector<Boxed> mixed = boxed({{{1, 1.0F}, {5, 1.0F}}, {{1, 1.0F}, {5, 1.0F}, {6, 1.0F}}});
  // The first member becomes an intersection, which is a Scorer but not a VecScorer. With two
  // members in all, both are among the two cheapest, so the pair cannot be held by value as
  // VecScorer.
  mixed[0] = intersect_docsets<VecScorer>(boxed({{{1, 1.0F}, {5, 1.0F}}, {{1, 1.0F}, {5, 1.0F}}}), 10);
  EXPECT_TRUE((scorer_is<Intersection<Boxed, Boxed>>(*intersect_docsets<VecScorer>(std::move(mixed), 10))));

  // Score order: (m1 + m2) + (-0.0 + m3), members in cost order.
  const Postings a{{4, 1e8F}}, b{{4, -1e8F}, {9, 1.0F}}, c{{4, 1.0F}, {8, 1.0F}, {9, 1.0F}};
  // The members are passed with 3, 2 and 1 documents, the reverse of cost order. The score below
  // comes out right only if they are sorted to a, b, c first.
  auto three = intersect_docsets<VecScorer>(boxed({c, b, a}), 100);
  EXPECT_EQ(three->doc(), 4u);
  // At 1e8 a float cannot hold a step of 1, so -1e8 + 1 rounds back to -1e8 and the other grouping
  // would give 0. The result 1 therefore pins the order of the additions.
  EXPECT_EQ(three->score(), 1.0F);  // (1e8 + -1e8) + 1, not 1e8 + (-1e8 + 1)
  EXPECT_EQ(three->cost(), 1u);

  // size_hint: 100 x (50 / 1000) x 1.2 = 6; 0 without documents.
  Postings hundred, fifty;
  for (DocId d = 0; d < 100; ++d) hundred.emplace_back(d, 1.0F);
  for (DocId d = 0; d < 50; ++d) fifty.emplace_back(d, 1.0F);
  // The outer parentheses keep the comma between the template arguments from being read as a
  // separator of macro arguments.
  EXPECT_EQ((Intersection<VecScorer, VecScorer>::create(by_value({hundred, fifty}), 1000).size_hint()), 6u);
  EXPECT_EQ((Intersection<VecScorer, VecScorer>::create(by_value({hundred, fifty}), 0).size_hint()), 0u);
  // Called directly, create refuses a single member by throwing. The one-scorer case that
  // intersect_docsets handles above does not reach it.
  EXPECT_THROW((Intersection<VecScorer, VecScorer>::create(by_value({hundred}), 10)), std::logic_error);

  // seek_exact on a target the cheapest member lacks leaves the others where they stand.
  auto pair = Intersection<VecScorer, VecScorer>::create(by_value({{{1, 1.0F}, {7, 1.0F}}, hundred}), 1000);
  EXPECT_FALSE(pair.seek_exact(3).is_found());
  // Both members were aligned on document 1 at the start. The cheaper one holds 1 and 7, so it
  // rules out 3 alone and the other stays on 1, although it does hold 3.
  EXPECT_EQ(pair.right().doc(), 1u);
  // advance from the last valid document ends without asking the others.
  auto last = Intersection<VecScorer, VecScorer>::create(
      by_value({{{MAX_VALID_DOC, 1.0F}}, {{MAX_VALID_DOC, 1.0F}}}), 10);
  EXPECT_EQ(last.doc(), MAX_VALID_DOC);
  EXPECT_EQ(last.advance(), TERMINATED_DOC);
  EXPECT_EQ(last.right().doc(), MAX_VALID_DOC);
}

// Held sets how the members are stored and Combiner how scores are merged. The members must be
// built from the same lists, since the expected union is computed from these. Scores are compared
// only when the combiner's kScored is true.
template <typename Held, typename Combiner>
void check_union(std::mt19937& rng, const std::vector<Postings>& lists, std::vector<Held> members, DocId max_doc) {
  Reference want = at_least(lists, 1);
  BufferedUnion<Held, Combiner> u(std::move(members), Combiner{}, max_doc);
  ASSERT_NO_FATAL_FAILURE(check_walk(u, want, rng, max_doc, Combiner::kScored));
}

TEST(BufferedUnion, MatchesSetUnionOnRandomPostings) {
  std::mt19937 rng(2);
  for (int round = 0; round < 150; ++round) {
    const DocId max_doc = 1 + rng() % 30000;
    // Draws 0 to 4 lists, so a union without any member is part of the random rounds too.
    const auto lists = random_lists(rng, rng() % 5, max_doc);
    ASSERT_NO_FATAL_FAILURE((check_union<VecScorer, SumScoreCombiner>(rng, lists, by_value(lists), max_doc)));
    ASSERT_NO_FATAL_FAILURE((check_union<Boxed, SumScoreCombiner>(rng, lists, boxed(lists), max_doc)));
    ASSERT_NO_FATAL_FAILURE((check_union<Boxed, ConstantScoreCombiner>(rng, lists, boxed(lists), max_doc)));
    // Counting from a few documents in counts each remaining document once.
    BufferedUnion<VecScorer, ConstantScoreCombiner> u(by_value(lists), {}, max_doc);
    const Reference want = at_least(lists, 1);
    std::size_t skipped = 0;
    for (; skipped < 3 && u.doc() != TERMINATED_DOC; ++skipped) u.advance();
    // The count includes the current document: with 10 documents and 3 advances, the union stands
    // on the fourth and must count 7. The min keeps the unsigned subtraction from wrapping.
    EXPECT_EQ(u.count_including_deleted(), want.size() - std::min(skipped, want.size()));
    // Counting consumes the union, so the next advance must report the end.
    EXPECT_EQ(u.advance(), TERMINATED_DOC);
  }
}

TEST(BufferedUnion, WindowEdgesScoresAndEstimates) {
  // Documents at offset + 4095 and offset + 4096, and a shared document summed once.
  const std::vector<Postings> lists{{{10, 1.0F}, {4105, 2.0F}, {9000, 1.0F}}, {{4106, 4.0F}, {9000, 0.5F}}};
  BufferedUnion<VecScorer, SumScoreCombiner> u(by_value(lists), {}, 10000);
  // The first window starts at 10, so 10 + 4095 = 4105 is its last document and 4106 needs the
  // next window. Document 9000 is in both lists but must come out once.
  EXPECT_EQ(walk_all(u), (std::vector<DocId>{10, 4105, 4106, 9000}));
  BufferedUnion<VecScorer, SumScoreCombiner> v(by_value(lists), {}, 10000);
  EXPECT_EQ(v.seek(9000), 9000u);
  EXPECT_EQ(v.score(), 1.5F);
  // A seek inside the window clears the sums it passes: 4106 carries only its own score.
  const std::vector<Postings> close{{{1, 1.0F}, {5, 1.0F}, {6, 1.0F}}, {{5, 2.0F}, {6, 2.0F}}};
  BufferedUnion<VecScorer, SumScoreCombiner> w(by_value(close), {}, 100);
  EXPECT_EQ(w.seek(6), 6u);
  // Document 6 is in both lists, giving 1.0 + 2.0 = 3.0. The sum for 5, which the seek passes,
  // must not leak into it.
  EXPECT_EQ(w.score(), 3.0F);
  // Beyond the window, an exact seek that nobody holds answers with the smallest bound and leaves
  // the union where it was; a later seek realigns it.
  BufferedUnion<VecScorer, SumScoreCombiner> x(by_value(lists), {}, 10000);
  // Neither list holds 8000, and the next document of both is 9000, so that is the bound returned.
  EXPECT_EQ(x.seek_exact(8000), SeekOutcome::not_found(9000));
  EXPECT_EQ(x.doc(), 10u);
  EXPECT_EQ(x.seek(8500), 9000u);
  EXPECT_EQ(x.seek_exact(TERMINATED_DOC), SeekOutcome::not_found(TERMINATED_DOC));
  // No sub-scorers, or exhausted ones only.
  BufferedUnion<VecScorer, ConstantScoreCombiner> none(by_value({{}, {}}), {}, 10);
  EXPECT_EQ(none.doc(), TERMINATED_DOC);
  EXPECT_EQ(none.count_including_deleted(), 0u);
  std::array<DocId, DOC_BUFFER_LEN> buf{};
  EXPECT_EQ(none.fill_buffer(DocBuffer(buf)), 0u);
  // size_hint: 1 - (1 - 0.4)^2 = 0.64 of 100.
  Postings fifty;
  for (DocId d = 0; d < 50; ++d) fifty.emplace_back(d * 200, 1.0F);  // beyond one window
  BufferedUnion<VecScorer, ConstantScoreCombiner> est(by_value({fifty, fifty}), {}, 100);
  EXPECT_EQ(est.size_hint(), 64u);
  BufferedUnion<VecScorer, ConstantScoreCombiner> est0(by_value({fifty, fifty}), {}, 0);
  EXPECT_EQ(est0.size_hint(), 0u);
  // The cost adds up the members, 50 + 50, and does not allow for shared documents as size_hint
  // does.
  EXPECT_EQ(est.cost(), 100u);
}

TEST(MinimumMatchDisjunction, MatchesCountedSetsOnRandomPostings) {
  std::mt19937 rng(3);
  for (int round = 0; round < 100; ++round) {
    const DocId max_doc = 1 + rng() % 5000;
    const auto lists = random_lists(rng, 3 + rng() % 3, max_doc);
    // Ranges from 2 to one less than the number of lists: 3 lists give 2, and 5 lists give 2 to 4.
    // Plain unions and full intersections are thus left to their own tests.
    const std::size_t minimum = 2 + rng() % (lists.size() - 2);
    auto sum = MinimumMatchDisjunction<SumScoreCombiner>::build(boxed(lists), minimum, {});
    ASSERT_NO_FATAL_FAILURE(check_walk(*sum, at_least(lists, minimum), rng, max_doc));
    auto constant = MinimumMatchDisjunction<ConstantScoreCombiner>::build(boxed(lists), minimum, {});
    // The constant combiner does not produce the sums held in the reference, so the last argument
    // limits the check to documents.
    ASSERT_NO_FATAL_FAILURE(check_walk(*constant, at_least(lists, minimum), rng, max_doc, false));
  }
  // More required than there are sub-scorers: exhausted; a single one comes back as itself.
  EXPECT_EQ(MinimumMatchDisjunction<SumScoreCombiner>::build(boxed({{{1, 1.0F}}, {{1, 1.0F}}}), 3, {})->doc(),
            TERMINATED_DOC);
  // The single-scorer case takes precedence over the minimum: one member with a minimum of 2 still
  // gives that member, not an exhausted scorer.
  EXPECT_TRUE(scorer_is<VecScorer>(*MinimumMatchDisjunction<SumScoreCombiner>::build(boxed({{{1, 1.0F}}}), 2, {})));
}

TEST(Exclusion, MatchesSetDifferenceOnRandomPostings) {
  std::mt19937 rng(4);
  for (int round = 0; round < 150; ++round) {
    const DocId max_doc = 1 + rng() % 20000;
    const auto positive = random_postings(rng, max_doc, 0.3);
    const auto excluded = random_lists(rng, 1 + rng() % 3, max_doc);
    Reference want;
    const Reference gone = at_least(excluded, 1);
    for (auto [d, s] : positive) {
      // Scores come from the positive side alone; what the excluded lists hold decides only
      // whether a document stays.
      if (!gone.contains(d)) want[d] = s;
    }
    auto scorer = make_exclusion<VecScorer>(std::make_unique<VecScorer>(positive), boxed(excluded));
    if (excluded.size() == 1) {
      EXPECT_TRUE((scorer_is<ExclusionScorer<ExcludedOne<VecScorer>>>(*scorer)));
    }
    ASSERT_NO_FATAL_FAILURE(check_walk(*scorer, want, rng, max_doc));
  }
  // A document held by the second excluded scorer only; the wrapper starts past excluded ones.
  auto two = make_exclusion<VecScorer>(std::make_unique<VecScorer>(Postings{{1, 1.0F}, {2, 2.0F}, {3, 3.0F}}),
                                       boxed({{{2, 1.0F}}, {{1, 1.0F}}}));
  // The first excluded scorer removes 2 and the second removes 1, which leaves 3. Checking just
  // one of them would let a document through.
  EXPECT_EQ(walk_all(*two), std::vector<DocId>{3});
  std::vector<Boxed> negated;
  // The excluded member is itself an intersection, so it cannot be held as a VecScorer and the
  // exclusion must keep it as a Boxed pointer.
  negated.push_back(intersect_docsets<VecScorer>(boxed({{{1, 1.0F}}, {{1, 1.0F}}}), 3));
  auto one_poly =
      make_exclusion<VecScorer>(std::make_unique<VecScorer>(Postings{{1, 1.0F}, {2, 2.0F}}), std::move(negated));
  EXPECT_TRUE((scorer_is<ExclusionScorer<ExcludedOne<Boxed>>>(*one_poly)));
  EXPECT_EQ(one_poly->doc(), 2u);
  EXPECT_EQ(one_poly->score(), 2.0F);
}

TEST(RequiredWithOptional, RequiredDocumentsWithOptionalScoresAdded) {
  std::mt19937 rng(5);
  for (int round = 0; round < 100; ++round) {
    const DocId max_doc = 1 + rng() % 20000;
    const auto required = random_postings(rng, max_doc, 0.2);
    const auto optional = random_postings(rng, max_doc, 0.3);
    Reference want(required.begin(), required.end());
    for (auto [d, s] : optional) {
      // An optional document adds its score where the required list holds it too. Otherwise it is
      // dropped, so the optional side cannot add matches.
      if (want.contains(d)) want[d] += s;
    }
    RequiredWithOptionalScorer<SumScoreCombiner> sum(std::make_unique<VecScorer>(required),
                                                     std::make_unique<VecScorer>(optional));
    ASSERT_NO_FATAL_FAILURE(check_walk(sum, want, rng, max_doc));
  }
  auto optional = std::make_unique<VecScorer>(Postings{{1, 2.0F}, {3, 2.0F}});
  // Keeps a view of the optional scorer after its ownership moves into the combination, so the
  // test can watch its cursor. The pointer is valid as long as the combination lives.
  VecScorer* opt = optional.get();
  RequiredWithOptionalScorer<ConstantScoreCombiner> constant(std::make_unique<VecScorer>(Postings{{3, 5.0F}}),
                                                             std::move(optional));
  EXPECT_EQ(constant.score(), 1.0F);
  // The optional cursor started on 1. Asking for the score at document 3 brought it forward in one
  // advance, which the count below confirms.
  EXPECT_EQ(opt->doc(), 3u);
  EXPECT_EQ(constant.score(), 1.0F);
  EXPECT_EQ(opt->advances(), 1u);  // the second score came from the cache
}

}  // namespace
}  // namespace quarrix
