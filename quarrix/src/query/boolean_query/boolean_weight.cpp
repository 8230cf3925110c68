/*
 * Turns the clause weights into one scorer per segment and walks it. The central step is assemble,
 * which yields either a finished scorer or a bare list of term scorers. scorer() closes that
 * choice with into_polymorphic_scorer, and explain and count build on scorer(); the for_each walks
 * call assemble themselves, and the pruning walk inspects the result to pick a faster algorithm.
 * Reading errors do not interrupt a walk, so each walk asks for the read status once it has ended.
 */
#include "quarrix/src/query/boolean_query/boolean_weight.hpp"

#include <stdexcept>

#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/query/all_query.hpp"
#include "quarrix/src/query/boolean_query/block_max_intersection.hpp"
#include "quarrix/src/query/boolean_query/block_wand.hpp"
#include "quarrix/src/query/exclusion.hpp"
#include "quarrix/src/query/intersection.hpp"
#include "quarrix/src/query/term_query.hpp"
#include "quarrix/src/query/union/buffered_union.hpp"
#include "quarrix/src/query/union/minimum_match_disjunction.hpp"

namespace quarrix {

namespace {

using Scorers = std::vector<std::unique_ptr<Scorer>>;

// How many scorers were removed from one clause list. What a count means depends on the
// occurrence: a match-all scorer is harmless under Must but excludes everything under MustNot.
struct Stripped {
  std::size_t all = 0;
  std::size_t none = 0;
};

// Removes the scorers that match every document or none, counting each kind.
Stripped strip_constant_scorers(Scorers& scorers) {
  Stripped counts;
  Scorers kept;
  kept.reserve(scorers.size());
  for (auto& s : scorers) {
    if (scorer_is<AllDocSet>(*s)) {
      ++counts.all;
    } else if (scorer_is<EmptyScorer>(*s)) {
      ++counts.none;
    } else {
      kept.push_back(std::move(s));
    }
  }
  scorers = std::move(kept);
  return counts;
}

std::unique_ptr<Scorer> empty_scorer() { return std::make_unique<EmptyScorer>(); }

// The intersection of the list, or all documents when it is empty but an all-documents clause was
// stripped from it, or nothing.
std::unique_ptr<Scorer> combine_required_scorers(Scorers list, std::size_t all_count, const SegmentReader& reader) {
  // The match-all count is ignored here, since such clauses cannot narrow a non-empty
  // intersection.
  if (!list.empty()) return intersect_docsets<TermScorer>(std::move(list), reader.num_docs());
  if (all_count > 0) return std::make_unique<AllDocSet>(reader.max_doc());
  // Null tells the caller that nothing is required, which differs from an empty scorer, which
  // would match nothing.
  return nullptr;
}

// Picks the cheapest form for an OR: a lone scorer is returned as it is, a list of term scorers
// that all read frequencies stays open for the pruning walk, and the rest becomes a buffered
// union. The list must not be empty; assemble calls this only when Should scorers remain.
template <typename F>
AssembledScorer union_optional_scorers(Scorers list, std::uint32_t num_docs) {
  if (list.empty()) throw std::logic_error("assertion failed: !scorers.is_empty()");
  if (list.size() == 1) return std::move(list[0]);
  // Types are checked for the whole list before anything is taken out, because a mixed list has to
  // reach the generic union with its owners intact.
  bool all_terms = true;
  for (const auto& s : list) all_terms = all_terms && scorer_is<TermScorer>(*s);
  if (!all_terms) {
    return std::unique_ptr<Scorer>(
        std::make_unique<BufferedUnion<std::unique_ptr<Scorer>, F>>(std::move(list), F{}, num_docs));
  }
  std::vector<TermScorer> terms;
  terms.reserve(list.size());
  bool all_freqs = true;
  for (auto& s : list) {
    auto term = take_scorer_as<TermScorer>(s);
    if (!term) throw std::logic_error("a term scorer could not be taken out of its owner");
    all_freqs = all_freqs && term->reads_term_freqs();
    terms.push_back(std::move(*term));
  }
  // A single term scorer without frequencies closes the list into a union, which keeps the promise
  // stated at AssembledScorer.
  if (all_freqs) return terms;
  return std::unique_ptr<Scorer>(std::make_unique<BufferedUnion<TermScorer, F>>(std::move(terms), F{}, num_docs));
}

// A walk's first error among term scorers held by value: damaged postings end a term scorer early.
Status term_scorers_status(const std::vector<TermScorer>& terms) {
  for (const TermScorer& t : terms) {
    if (auto s = term_scorer_status(t); !s) return s;
  }
  return {};
}

// Tells an ordinary non-match from a real failure by comparing with a freshly built does_not_match
// error. The kind alone is not enough: BoostWeight also refuses an out-of-range boost as an
// invalid argument. Weights must therefore report a non-match through does_not_match.
bool is_does_not_match(const QuarrixError& error, DocId doc) {
  return error.kind() == QuarrixErrorKind::InvalidArgument && error.message() == does_not_match(doc).message();
}

}  // namespace

// Closes the open choice left by assemble; a finished scorer passes through untouched.
template <typename F>
std::unique_ptr<Scorer> into_polymorphic_scorer(AssembledScorer assembled, std::uint32_t num_docs) {
  if (auto* terms = std::get_if<std::vector<TermScorer>>(&assembled)) {
    return std::make_unique<BufferedUnion<TermScorer, F>>(std::move(*terms), F{}, num_docs);
  }
  return std::move(std::get<std::unique_ptr<Scorer>>(assembled));
}

// Sorts the clause scorers by occurrence, strips the constant ones, lowers the minimum
// accordingly, builds the positive part from Must and Should, and wraps it in the exclusion last.
// Below, m is the number of Should matches still needed and s the number of Should scorers left.
template <typename Combiner>
template <typename F>
Result<AssembledScorer> BooleanQueryWeight<Combiner>::assemble(const SegmentReader& reader, Score boost) const {
  Scorers must, should, must_not;
  for (const auto& [occurrence, weight] : clauses_) {
    auto s = weight->scorer(reader, boost);
    if (!s) return fail(std::move(s.error()));
    switch (occurrence) {
      case ClauseOccurrence::Must:
        must.push_back(std::move(*s));
        break;
      case ClauseOccurrence::Should:
        should.push_back(std::move(*s));
        break;
      case ClauseOccurrence::MustNot:
        must_not.push_back(std::move(*s));
        break;
    }
  }
  const std::uint32_t num_docs = reader.num_docs();
  const Stripped must_counts = strip_constant_scorers(must);
  if (must_counts.none > 0) return empty_scorer();
  // Should scorers that match nothing just disappear: they lower s but not the minimum, as they
  // can never help to reach it.
  const std::size_t should_all = strip_constant_scorers(should).all;
  if (strip_constant_scorers(must_not).all > 0) return empty_scorer();
  // Each match-all Should clause already counts as one match for every document. With a minimum of
  // 2 and one such clause, m is 1; the comparison keeps the unsigned subtraction from wrapping
  // below 0.
  const std::uint64_t m = minimum_ > should_all ? minimum_ - should_all : 0;
  const std::size_t s = should.size();
  // Fewer scorers than needed matches means no document can qualify, for example s = 1 with m = 2.
  if (s < m) return empty_scorer();

  AssembledScorer positive;
  // Intersects the Should part with the Must part, if there is one. It moves `must` away, so it
  // may run only once per assembly.
  const auto join = [&](AssembledScorer optional) -> AssembledScorer {
    auto required = combine_required_scorers(std::move(must), must_counts.all, reader);
    if (!required) return optional;
    Scorers pair;
    pair.push_back(std::move(required));
    pair.push_back(into_polymorphic_scorer<F>(std::move(optional), num_docs));
    return intersect_docsets<TermScorer>(std::move(pair), num_docs);
  };
  if (m == 0 && s == 0) {
    // Adding should_all lets a stripped match-all Should clause supply the documents when no Must
    // clause does. With only MustNot clauses both counts are 0, and the result is empty.
    auto required = combine_required_scorers(std::move(must), must_counts.all + should_all, reader);
    positive = required ? std::move(required) : empty_scorer();
  } else if (m == 0) {
    AssembledScorer optional = union_optional_scorers<F>(std::move(should), num_docs);
    auto required = combine_required_scorers(std::move(must), must_counts.all, reader);
    if (required) {
      // With m at 0 the Should part cannot change which documents match, only their scores, so it
      // is dropped when scores are off.
      if (scoring_enabled_) {
        positive = std::unique_ptr<Scorer>(std::make_unique<RequiredWithOptionalScorer<Combiner>>(
            std::move(required), into_polymorphic_scorer<F>(std::move(optional), num_docs)));
      } else {
        positive = std::move(required);
      }
    } else if (should_all == 0) {
      // Passed on without closing it, so that a pure OR of terms can still reach block_wand.
      positive = std::move(optional);
    } else if (!scoring_enabled_) {
      positive = std::unique_ptr<Scorer>(std::make_unique<AllDocSet>(reader.max_doc()));
    } else {
      // Every document matches through the stripped clause, while the union still adds the scores
      // of the other Should scorers where they match.
      Scorers pair;
      pair.push_back(into_polymorphic_scorer<F>(std::move(optional), num_docs));
      pair.push_back(std::make_unique<AllDocSet>(reader.max_doc()));
      positive = std::unique_ptr<Scorer>(
          std::make_unique<BufferedUnion<std::unique_ptr<Scorer>, F>>(std::move(pair), F{}, num_docs));
    }
  } else if (m == 1) {
    positive = join(union_optional_scorers<F>(std::move(should), num_docs));
  } else if (m < s) {
    positive = join(MinimumMatchDisjunction<F>::build(std::move(should), m, F{}));
  } else {
    // Here m equals s, so each remaining Should scorer is mandatory and joins the intersection: a
    // minimum of 2 with two scorers is a plain AND.
    for (auto& sc : should) must.push_back(std::move(sc));
    positive = combine_required_scorers(std::move(must), must_counts.all + should_all, reader);
  }

  // Returned early to keep a term list open; an exclusion needs a single scorer to wrap.
  if (must_not.empty()) return positive;
  return make_exclusion<TermScorer>(into_polymorphic_scorer<F>(std::move(positive), num_docs), std::move(must_not));
}

template <typename Combiner>
Result<std::unique_ptr<Scorer>> BooleanQueryWeight<Combiner>::scorer(const SegmentReader& reader, Score boost) const {
  if (clauses_.empty()) return empty_scorer();
  if (clauses_.size() == 1) {
    // A lone MustNot has no positive part to take documents from, so it matches nothing.
    if (clauses_[0].first == ClauseOccurrence::MustNot) return empty_scorer();
    return clauses_[0].second->scorer(reader, boost);
  }
  if (scoring_enabled_) {
    auto assembled = assemble<Combiner>(reader, boost);
    if (!assembled) return fail(std::move(assembled.error()));
    return into_polymorphic_scorer<Combiner>(std::move(*assembled), reader.num_docs());
  }
  auto assembled = assemble<ConstantScoreCombiner>(reader, boost);
  if (!assembled) return fail(std::move(assembled.error()));
  return into_polymorphic_scorer<ConstantScoreCombiner>(std::move(*assembled), reader.num_docs());
}

template <typename Combiner>
Result<ScoreExplanation> BooleanQueryWeight<Combiner>::explain(const SegmentReader& reader, DocId doc) const {
  auto scorer = this->scorer(reader, 1.0F);
  if (!scorer) return fail(std::move(scorer.error()));
  if ((*scorer)->seek(doc) != doc) {
    // A damaged read can end the scorer early and look like a non-match, so the read status is
    // checked before reporting one.
    if (auto st = read_status(**scorer); !st) return fail(std::move(st.error()));
    return fail(does_not_match(doc));
  }
  if (!scoring_enabled_) return ScoreExplanation("BooleanQuery with no scoring", 1.0F);
  // The value is the combined scorer's own score; the details added below explain it but are not
  // summed here.
  ScoreExplanation explanation("BooleanClause. sum of ...", (*scorer)->score());
  for (const auto& [occurrence, weight] : clauses_) {
    if (occurrence == ClauseOccurrence::MustNot) continue;
    auto child = weight->explain(reader, doc);
    if (child) {
      explanation.add_detail(std::move(*child));
    } else if (!is_does_not_match(child.error(), doc)) {
      // A clause that does not match is left out; a failure to read the index is not.
      return fail(std::move(child.error()));
    }
  }
  return explanation;
}

template <typename Combiner>
Result<std::uint32_t> BooleanQueryWeight<Combiner>::count(const SegmentReader& reader) const {
  auto scorer = this->scorer(reader, 1.0F);
  if (!scorer) return fail(std::move(scorer.error()));
  const std::uint32_t n = count_scorer(**scorer, reader);
  // Without this check, a walk cut short by a read error would return too small a count as a
  // success.
  if (auto st = read_status(**scorer); !st) return fail(std::move(st.error()));
  return n;
}

template <typename Combiner>
Status BooleanQueryWeight<Combiner>::for_each(const SegmentReader& reader, ScoreCallback callback) const {
  auto assembled = assemble<Combiner>(reader, 1.0F);
  if (!assembled) return fail(std::move(assembled.error()));
  auto scorer = into_polymorphic_scorer<Combiner>(std::move(*assembled), reader.num_docs());
  for_each_scorer(*scorer, callback);
  return read_status(*scorer);
}

template <typename Combiner>
Status BooleanQueryWeight<Combiner>::for_each_no_score(const SegmentReader& reader,
                                                       DocBufferCallback callback) const {
  auto assembled = assemble<ConstantScoreCombiner>(reader, 1.0F);
  if (!assembled) return fail(std::move(assembled.error()));
  auto scorer = into_polymorphic_scorer<Combiner>(std::move(*assembled), reader.num_docs());
  for_each_no_score_scorer(*scorer, callback);
  return read_status(*scorer);
}

// Chooses among three walks: block_wand for an open OR of terms, block_max_intersection for an AND
// of exactly two terms, and the generic pruning loop for the rest.
template <typename Combiner>
Status BooleanQueryWeight<Combiner>::for_each_pruning(Score threshold, const SegmentReader& reader,
                                                      PruningCallback callback) const {
  auto assembled = assemble<Combiner>(reader, 1.0F);
  if (!assembled) return fail(std::move(assembled.error()));
  if (auto* terms = std::get_if<std::vector<TermScorer>>(&*assembled)) {
    block_wand(*terms, threshold, callback);
    return term_scorers_status(*terms);
  }
  Scorer& scorer = *std::get<std::unique_ptr<Scorer>>(*assembled);
  using TermPair = Intersection<TermScorer, std::unique_ptr<Scorer>>;
  // An empty others() means left and right are the whole intersection; with a third scorer the
  // two-term walk would report documents that scorer does not hold.
  if (auto* pair = dynamic_cast<TermPair*>(&scorer); pair != nullptr && pair->others().empty()) {
    block_max_intersection(pair->left(), pair->right(), threshold, callback);
    return read_status(scorer);
  }
  for_each_pruning_scorer(threshold, scorer, callback);
  return read_status(scorer);
}

// The template bodies live in this file, so a new combiner needs its own instantiations here to
// link.
template std::unique_ptr<Scorer> into_polymorphic_scorer<SumScoreCombiner>(AssembledScorer, std::uint32_t);
template std::unique_ptr<Scorer> into_polymorphic_scorer<ConstantScoreCombiner>(AssembledScorer, std::uint32_t);
template class BooleanQueryWeight<SumScoreCombiner>;
template class BooleanQueryWeight<ConstantScoreCombiner>;

}  // namespace quarrix
