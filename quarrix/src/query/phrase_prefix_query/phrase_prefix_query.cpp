/*
 * Matches a phrase whose last term is only a prefix. The constructor splits the terms into fixed
 * ones and the prefix, and the weight depends on whether fixed terms remain: none gives a plain
 * term range, otherwise a phrase prefix weight. For each segment that weight opens the postings of
 * the fixed terms, expands the prefix into a limited number of dictionary terms and joins both in
 * one scorer. Scoring and explaining share this path.
 */
#include "quarrix/src/query/phrase_prefix_query/phrase_prefix_query.hpp"

#include <algorithm>
#include <stdexcept>

#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/query/automaton_weight.hpp"
#include "quarrix/src/query/phrase_prefix_query/phrase_prefix_scorer.hpp"
#include "quarrix/src/query/range_query/term_range_weight.hpp"

namespace quarrix {

// The initial field and prefix are placeholders that the body replaces. Sorting must come before
// the split, because the last term after it becomes the prefix; a single term leaves terms_ empty.
PhrasePrefixQuery::PhrasePrefixQuery(std::vector<PhraseTerm> terms)
    : field_(0), prefix_(0, Term::with_type(ValueType::Str, Field(0))) {
  if (terms.empty()) throw std::logic_error("A phrase prefix query is required to have at least one term.");
  field_ = sort_phrase_terms(terms);
  prefix_ = std::move(terms.back());
  terms.pop_back();
  terms_ = std::move(terms);
}

std::string PhrasePrefixQuery::fmt() const {
  std::string out = "PhrasePrefixQuery { field: Field(" + std::to_string(field_.field_id()) + "), phrase_terms: [";
  for (std::size_t i = 0; i < terms_.size(); ++i) out += (i ? ", " : "") + phrase_term_text(terms_[i]);
  return out + "], prefix: " + phrase_term_text(prefix_) + ", max_expansions: " + std::to_string(max_expansions_) +
         " }";
}

// The prefix is not reported, so a query of one term visits nothing.
void PhrasePrefixQuery::query_terms(TermVisitor visitor) const {
  for (const auto& [offset, term] : terms_) visitor(term, true);
}

// With no fixed term there are no positions to compare, so the prefix becomes a range over the
// term dictionary. It starts at the prefix itself and ends before prefix_end, or stays open when
// there is no such end.
Result<std::unique_ptr<QueryWeight>> PhrasePrefixQuery::weight(const ScoringMode& mode) const {
  if (terms_.empty()) {
    const auto value = prefix_.second.serialized_value_bytes();
    std::vector<std::uint8_t> lower(value.begin(), value.end());
    auto end = prefix_end(value);
    KeyBytesBound upper = end ? KeyBytesBound::excluded(std::move(*end)) : KeyBytesBound::unbounded();
    return std::unique_ptr<QueryWeight>(std::make_unique<TermRangeWeight>(
        field_, KeyBytesBound::included(std::move(lower)), std::move(upper), std::uint64_t{max_expansions_}));
  }
  auto bm25 = phrase_bm25_weight(mode, field_, terms_);
  if (!bm25) return fail(std::move(bm25.error()));
  return std::unique_ptr<QueryWeight>(
      std::make_unique<PhrasePrefixWeight>(terms_, prefix_, max_expansions_, std::move(*bm25)));
}

// A null pointer in a successful result means that the segment cannot match; callers must test for
// it apart from the error.
Result<std::unique_ptr<PhrasePrefixScorer>> PhrasePrefixWeight::phrase_prefix_scorer(const SegmentReader& reader,
                                                                                     Score boost) const {
  using Out = std::unique_ptr<PhrasePrefixScorer>;
  std::vector<std::pair<std::size_t, PositionedPostings>> fixed;
  fixed.reserve(terms_.size());
  for (const auto& [offset, term] : terms_) {
    auto p = open_positioned_postings(reader, term);
    if (!p) return fail(std::move(p.error()));
    // A phrase needs all its fixed terms, so one without postings settles the segment before the
    // prefix is expanded.
    if (!*p) return Out();
    fixed.emplace_back(offset, std::move(**p));
  }

  auto inverted = reader.inverted_index(prefix_.second.field());
  if (!inverted) return fail(std::move(inverted.error()));
  const InvertedIndexReader& index = **inverted;
  const auto value = prefix_.second.serialized_value_bytes();
  auto end = prefix_end(value);
  TermStreamer stream =
      index.terms().range(KeyBound::included(value), end ? KeyBound::excluded(*end) : KeyBound::unbounded());
  std::vector<PositionedPostings> expansions;
  expansions.reserve(max_expansions_);
  // Expansion stops at the limit in the order of the stream: with a limit of 50 and 80 matching
  // terms, the last 30 are not searched.
  while (expansions.size() < max_expansions_) {
    auto more = stream.advance();
    if (!more) return fail(QuarrixError(std::move(more.error())));
    if (!*more) break;
    auto info = index.terms().term_info_from_ord(stream.term_ord());
    if (!info) return fail(QuarrixError(std::move(info.error())));
    auto postings = PositionedPostings::open(index, *info, reader.max_doc());
    if (!postings) return fail(std::move(postings.error()));
    expansions.push_back(std::move(*postings));
  }

  std::optional<Bm25Weight> weight;
  // The boost goes into a local weight, so weight_ stays unchanged for other segments and calls.
  if (weight_) weight = weight_->boost_by(boost);
  // terms_ is not empty here, since weight() sends a lone prefix to the range weight instead.
  auto norms = phrase_fieldnorms(reader, terms_.front().second.field(), weight.has_value());
  if (!norms) return fail(std::move(norms.error()));
  const std::size_t prefix_offset = prefix_.first;
  Out scorer;
  if (fixed.size() == 1) {
    // The distance from the fixed term to the prefix: offsets 0 and 2 give a shift of 2. The sort
    // keeps this difference from being negative.
    const auto shift = static_cast<std::uint32_t>(prefix_offset - fixed.front().first);
    scorer = std::make_unique<PhrasePrefixScorer>(std::move(fixed.front().second), shift, std::move(expansions),
                                                  std::move(weight), std::move(*norms));
  } else {
    // The phrase's shifted positions land where the prefix stands: its largest offset plus the gap up
    // to the prefix's offset.
    const std::size_t largest = fixed.back().first;
    // For fixed offsets 0 and 1 and a prefix at 3 this is 2. The largest offset has to be read
    // before the next statement moves the list away.
    const auto extra = static_cast<std::uint32_t>(prefix_offset - largest);
    PhraseScorer phrase(std::move(fixed), std::move(weight), std::move(*norms), 0, extra, reader.max_doc());
    scorer = std::make_unique<PhrasePrefixScorer>(std::move(phrase), std::move(expansions));
  }
  // Building the scorer may already have met a read error, which must surface here and not pass
  // for a segment with few matches.
  if (auto st = read_status(*scorer); !st) return fail(std::move(st.error()));
  return scorer;
}

Result<std::unique_ptr<Scorer>> PhrasePrefixWeight::scorer(const SegmentReader& reader, Score boost) const {
  auto s = phrase_prefix_scorer(reader, boost);
  if (!s) return fail(std::move(s.error()));
  if (!*s) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  return std::unique_ptr<Scorer>(std::move(*s));
}

// Uses a boost of 1, so the explained score leaves out any boost of an enclosing query.
Result<ScoreExplanation> PhrasePrefixWeight::explain(const SegmentReader& reader, DocId doc) const {
  auto s = phrase_prefix_scorer(reader, 1.0F);
  if (!s) return fail(std::move(s.error()));
  // The order matters: the null test guards the seek, and the range tests keep ids outside the
  // segment from reaching it.
  if (!*s || doc > MAX_VALID_DOC || doc >= reader.max_doc() || (*s)->seek(doc) != doc) {
    if (*s) {
      // A failed read can look like a miss, so it is reported ahead of the mismatch.
      if (auto st = read_status(**s); !st) return fail(std::move(st.error()));
    }
    return fail(does_not_match(doc));
  }
  PhrasePrefixScorer& scorer = **s;
  ScoreExplanation explanation("Phrase Prefix Scorer", scorer.score());
  // The number of prefix hits in this document takes the place of the term frequency.
  if (weight_) explanation.add_detail(weight_->explain(scorer.fieldnorm_id(), scorer.prefix_hit_count()));
  return explanation;
}

}  // namespace quarrix
