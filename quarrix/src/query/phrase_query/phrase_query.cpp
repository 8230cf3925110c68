/*
 * Turns a list of (offset, term) pairs into a scorer for each segment. PhraseQuery::create sorts
 * and checks the pairs, weight checks the field against the schema and prepares BM25 when scoring
 * is on, and PhraseWeight then opens norms and postings per segment and hands them to a
 * PhraseScorer. Caller faults such as too few terms or mixed fields are thrown, while a slop out
 * of range, a field without positions and read errors come back as failed results. A term the
 * segment lacks is no error: it gives an empty optional, meaning no matches there.
 */
#include "quarrix/src/query/phrase_query/phrase_query.hpp"

#include <algorithm>
#include <stdexcept>

#include "quarrix/src/error/diagnostic_form.hpp"
#include "quarrix/src/index/segment_reader.hpp"

namespace quarrix {

// The list must not be empty, since the first term after sorting supplies the field that the
// others are compared with.
Field sort_phrase_terms(std::vector<PhraseTerm>& terms) {
  std::stable_sort(terms.begin(), terms.end(), [](const PhraseTerm& a, const PhraseTerm& b) { return a.first < b.first; });
  const Field field = terms.front().second.field();
  for (const auto& [offset, term] : terms) {
    if (term.field() != field) throw std::logic_error("All terms from a phrase query must belong to the same field");
  }
  return field;
}

std::string phrase_term_text(const PhraseTerm& term) {
  return "(" + std::to_string(term.first) + ", " + term.second.to_string() + ")";
}

// For an entry that is neither text nor JSON the pointer stays null, and for one that is not
// indexed the inner optional is empty. Both fail the same way as an index without positions.
Status check_phrase_field(const FieldEntry& entry) {
  const auto* text = std::get_if<TextOptions>(&entry.options());
  const auto* json = std::get_if<JsonObjectOptions>(&entry.options());
  const std::optional<TextFieldIndexing>* indexing = text ? &text->indexing : json ? &json->indexing : nullptr;
  if (indexing == nullptr || !indexing->has_value() || (*indexing)->record != RecordOption::WithFreqsAndPositions) {
    return fail(QuarrixError::schema_error("Applied phrase query on field " + quoted_text(entry.name()) +
                                           ", which does not have positions indexed"));
  }
  return {};
}

Result<FieldNormReader> phrase_fieldnorms(const SegmentReader& reader, Field field, bool scoring) {
  // Without scoring the norms are never looked at, so the constant reader saves opening the
  // section.
  if (!scoring) return FieldNormReader::constant(1);
  auto section = reader.fieldnorms().open_read(field.field_id());
  if (!section) return fail(QuarrixError(std::move(section.error())));
  if (!*section) return FieldNormReader::constant(1);
  auto bytes = (*section)->read_bytes();
  if (!bytes) return fail(QuarrixError(std::move(bytes.error())));
  // Norms are looked up by document id, so the section has to cover the whole segment. With 90
  // bytes for a segment of 100 documents, ids 90 to 99 would have no entry, and the data is
  // refused here instead of at a lookup.
  if (bytes->len() < reader.max_doc()) {
    return fail(QuarrixError(IoError::invalid_data("fieldnorms of field " + std::to_string(field.field_id()) +
                                                   " hold " + std::to_string(bytes->len()) +
                                                   " documents of a segment of " + std::to_string(reader.max_doc()))));
  }
  return FieldNormReader(std::move(*bytes));
}

// Three outcomes must be told apart: a failed result for a read error, an empty optional for a
// term absent from the dictionary, and an open cursor otherwise.
Result<std::optional<PositionedPostings>> open_positioned_postings(const SegmentReader& reader, const Term& term) {
  auto inverted = reader.inverted_index(term.field());
  if (!inverted) return fail(std::move(inverted.error()));
  auto info = (*inverted)->terms().get(term.serialized_value_bytes());
  if (!info) return fail(QuarrixError(std::move(info.error())));
  if (!*info) return std::optional<PositionedPostings>();
  auto postings = PositionedPostings::open(**inverted, **info, reader.max_doc());
  if (!postings) return fail(std::move(postings.error()));
  return std::optional<PositionedPostings>(std::move(*postings));
}

Result<PhraseQuery> PhraseQuery::create(std::vector<PhraseTerm> terms, std::uint32_t slop) {
  if (terms.size() < 2) throw std::logic_error("A phrase query is required to have strictly more than one term.");
  if (slop > MAX_PHRASE_SLOP) {
    return fail(QuarrixError::invalid_argument("The slop of a phrase query must be at most " +
                                               std::to_string(MAX_PHRASE_SLOP) + ", got " + std::to_string(slop)));
  }
  const Field field = sort_phrase_terms(terms);
  return PhraseQuery(field, std::move(terms), slop);
}

std::string PhraseQuery::fmt() const {
  std::string out = "PhraseQuery { field: Field(" + std::to_string(field_.field_id()) + "), phrase_terms: [";
  for (std::size_t i = 0; i < terms_.size(); ++i) out += (i ? ", " : "") + phrase_term_text(terms_[i]);
  return out + "], slop: " + std::to_string(slop_) + " }";
}

void PhraseQuery::query_terms(TermVisitor visitor) const {
  for (const auto& [offset, term] : terms_) visitor(term, true);
}

Result<std::optional<Bm25Weight>> phrase_bm25_weight(const ScoringMode& mode, Field field,
                                                     const std::vector<PhraseTerm>& phrase_terms) {
  const Schema& schema = mode.schema();
  if (field.field_id() >= schema.num_fields()) {
    throw std::out_of_range("the phrase's field " + std::to_string(field.field_id()) + " is beyond the schema");
  }
  // Checked before the scoring mode, so a query that only filters is also refused when its field
  // has no positions.
  if (auto st = check_phrase_field(schema.get_field_entry(field)); !st) return fail(std::move(st.error()));
  // An empty optional is a success that means no scoring. Later steps take it as the sign to use
  // constant norms and a score of 1.0.
  if (!mode.is_scoring_enabled()) return std::optional<Bm25Weight>{};
  std::vector<Term> terms;
  terms.reserve(phrase_terms.size());
  for (const auto& [offset, term] : phrase_terms) terms.push_back(term);
  auto w = Bm25Weight::for_terms(*mode.statistics(), terms);
  if (!w) return fail(std::move(w.error()));
  return std::optional<Bm25Weight>(std::move(*w));
}

Result<std::unique_ptr<QueryWeight>> PhraseQuery::weight(const ScoringMode& mode) const {
  auto bm25 = phrase_bm25_weight(mode, field_, terms_);
  if (!bm25) return fail(std::move(bm25.error()));
  return std::unique_ptr<QueryWeight>(std::make_unique<PhraseWeight>(terms_, std::move(*bm25), slop_));
}

Result<std::optional<PhraseScorer>> PhraseWeight::phrase_scorer(const SegmentReader& reader, Score boost) const {
  std::optional<Bm25Weight> weight;
  // The boost goes into a copy made for this scorer. The stored weight stays unboosted, so the
  // same PhraseWeight can serve segments and calls with different boosts.
  if (weight_) weight = weight_->boost_by(boost);
  auto norms = phrase_fieldnorms(reader, terms_.front().second.field(), weight.has_value());
  if (!norms) return fail(std::move(norms.error()));
  std::vector<std::pair<std::size_t, PositionedPostings>> postings;
  postings.reserve(terms_.size());
  for (const auto& [offset, term] : terms_) {
    auto p = open_positioned_postings(reader, term);
    if (!p) return fail(std::move(p.error()));
    // One missing term rules out the whole phrase in this segment, so the remaining terms are not
    // opened.
    if (!*p) return std::optional<PhraseScorer>();
    postings.emplace_back(offset, std::move(**p));
  }
  std::optional<PhraseScorer> scorer(std::in_place, std::move(postings), std::move(weight), std::move(*norms), slop_, 0U,
                                     reader.max_doc());
  // The constructor already moves to the first match and reads positions on the way, but it cannot
  // return an error. A read that failed there is picked up here.
  if (auto st = read_status(*scorer); !st) return fail(std::move(st.error()));
  return scorer;
}

Result<std::unique_ptr<Scorer>> PhraseWeight::scorer(const SegmentReader& reader, Score boost) const {
  auto s = phrase_scorer(reader, boost);
  if (!s) return fail(std::move(s.error()));
  // Callers of this interface expect a scorer, so a segment without matches gets an empty one
  // instead of a null pointer.
  if (!*s) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  return std::unique_ptr<Scorer>(std::make_unique<PhraseScorer>(std::move(**s)));
}

Result<ScoreExplanation> PhraseWeight::explain(const SegmentReader& reader, DocId doc) const {
  auto s = phrase_scorer(reader, 1.0F);
  if (!s) return fail(std::move(s.error()));
  // The scorer may start beyond doc, in which case seek stays where it is and returns that later
  // document. The comparison therefore covers both a document passed over and one that does not
  // match.
  if (!*s || doc > MAX_VALID_DOC || (*s)->seek(doc) != doc) {
    if (*s) {
      // A failed read also ends the scorer and looks like a missing match, so the error is
      // reported in preference to "does not match".
      if (auto st = read_status(**s); !st) return fail(std::move(st.error()));
    }
    return fail(does_not_match(doc));
  }
  PhraseScorer& scorer = **s;
  ScoreExplanation explanation("Phrase Scorer", scorer.score());
  if (weight_) explanation.add_detail(weight_->explain(scorer.fieldnorm_id(), scorer.phrase_count()));
  return explanation;
}

Status PhraseWeight::for_each_pruning(Score threshold, const SegmentReader& reader, PruningCallback callback) const {
  auto s = phrase_scorer(reader, 1.0F);
  if (!s) return fail(std::move(s.error()));
  if (!*s) return {};
  (*s)->for_each_pruning(threshold, callback);
  // The walk stops early on a failed read without saying so, and only this status separates that
  // from a normal end.
  return read_status(**s);
}

}  // namespace quarrix
