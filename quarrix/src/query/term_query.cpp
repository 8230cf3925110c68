/*
 * Answers a single-term query, from the schema checks down to the walk over one segment's
 * postings. The query builds a weight once; for each segment the weight looks the term up in the
 * dictionary and picks the cheapest cursor that gives the right answer, and counting, explaining
 * and the collection loops all start from that choice or from the lookup alone. Term scorers do
 * not return read errors while they move, so the code that drives one asks for its status after
 * the walk and before trusting the result.
 */
#include "quarrix/src/query/term_query.hpp"

#include <limits>
#include <stdexcept>

#include "quarrix/src/error/diagnostic_form.hpp"
#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/query/field_tests.hpp"
#include "quarrix/src/query/range_query/range_query.hpp"

namespace quarrix {
namespace {

// The accepted values of a serialized term's leading byte; the range fallback in weight() refuses
// to go on with another one.
bool is_known_type_code(std::uint8_t code) {
  switch (code) {
    case 'b': case 'd': case 'f': case 'h': case 'i': case 'j': case 'o': case 'p': case 's': case 'u':
      return true;
    default:
      return false;
  }
}

// The index reader is kept beside the term info because the postings are read through it
// afterwards. An empty info means the segment lacks the term, which is not an error.
struct TermLookup {
  std::shared_ptr<const InvertedIndexReader> inverted;
  std::optional<TermInfo> info;
};

Result<TermLookup> look_up(const SegmentReader& reader, const Term& term) {
  auto inverted = reader.inverted_index(term.field());
  if (!inverted) return fail(std::move(inverted.error()));
  auto info = (*inverted)->terms().get(term.serialized_value_bytes());
  if (!info) return fail(QuarrixError(std::move(info.error())));
  return TermLookup{std::move(*inverted), *info};
}

// The field's stored norms when scoring is enabled and the segment has them; id 1 for every document
// otherwise. Stored norms shorter than the segment are damaged data.
Result<FieldNormReader> fieldnorms_for(const SegmentReader& reader, Field field, bool scoring_enabled) {
  // Returning early here means the norms are not even opened when no scores are wanted.
  if (!scoring_enabled) return FieldNormReader::constant(1);
  auto section = reader.fieldnorms().open_read(field.field_id());
  if (!section) return fail(QuarrixError(std::move(section.error())));
  if (!*section) return FieldNormReader::constant(1);
  auto bytes = (*section)->read_bytes();
  if (!bytes) return fail(QuarrixError(std::move(bytes.error())));
  // One byte is needed per document, or a lookup would run past the end: 990 bytes for a segment
  // of 1000 documents fail here, while a longer section is accepted.
  if (bytes->len() < reader.max_doc()) {
    return fail(QuarrixError(IoError::invalid_data("fieldnorms of field " + std::to_string(field.field_id()) +
                                                   " hold " + std::to_string(bytes->len()) +
                                                   " documents of a segment of " + std::to_string(reader.max_doc()))));
  }
  return FieldNormReader(std::move(*bytes));
}

}  // namespace

// An exhausted cursor and a failed one both stand on TERMINATED_DOC, so only this check tells a
// complete walk from one cut short.
Status term_scorer_status(const TermScorer& scorer) {
  if (scorer.error()) return fail(QuarrixError(*scorer.error()));
  return {};
}

// A field id outside the schema throws, since it cannot belong to this index; a field that exists
// but is not indexed comes back as an ordinary schema error.
Result<std::unique_ptr<TermWeight>> TermQuery::term_weight(const ScoringMode& mode) const {
  const Schema& schema = mode.schema();
  if (term_.field().field_id() >= schema.num_fields()) {
    throw std::out_of_range("the term's field " + std::to_string(term_.field().field_id()) +
                            " is beyond the schema");
  }
  const FieldEntry& entry = schema.get_field_entry(term_.field());
  if (!entry.is_indexed()) {
    return fail(QuarrixError::schema_error("Field " + quoted_text(entry.name()) + " is not indexed."));
  }
  if (mode.is_scoring_enabled()) {
    auto weight = Bm25Weight::for_terms(*mode.statistics(), std::span<const Term>(&term_, 1));
    if (!weight) return fail(std::move(weight.error()));
    return std::make_unique<TermWeight>(term_, std::move(*weight), true, option_);
  }
  // Without scoring no statistics are read. A placeholder weight of 1 fills the slot, and the
  // requested record option is replaced by Basic because frequencies are not needed to match.
  return std::make_unique<TermWeight>(term_, Bm25Weight::create(ScoreExplanation("<no score>", 1.0F), 1.0F), false,
                                      RecordOption::Basic);
}

Result<std::unique_ptr<QueryWeight>> TermQuery::weight(const ScoringMode& mode) const {
  const Schema& schema = mode.schema();
  if (term_.field().field_id() >= schema.num_fields()) {
    throw std::out_of_range("the term's field " + std::to_string(term_.field().field_id()) +
                            " is beyond the schema");
  }
  const FieldEntry& entry = schema.get_field_entry(term_.field());
  // The range fallback is for fields with a column but no postings. With scoring enabled, or for
  // type code 'h', control falls through to term_weight(), which then reports that the field is
  // not indexed.
  if (!entry.is_indexed() && entry.is_fast()) {
    const std::uint8_t code = term_.serialized_term().front();
    if (!is_known_type_code(code)) throw std::logic_error("The term has an invalid type code");
    if (!mode.is_scoring_enabled() && code != 'h') {
      // Both ends are the term itself and inclusive, so the range holds exactly the documents with
      // that value.
      return RangeQuery(BoundsRange<Term>{TermBound::included(term_), TermBound::included(term_)}).weight(mode);
    }
  }
  auto weight = term_weight(mode);
  if (!weight) return fail(std::move(weight.error()));
  return std::unique_ptr<QueryWeight>(std::move(*weight));
}

Result<std::optional<TermScorer>> TermWeight::term_scorer(const SegmentReader& reader, Score boost) const {
  auto lookup = look_up(reader, term_);
  if (!lookup) return fail(std::move(lookup.error()));
  if (!lookup->info) return std::optional<TermScorer>();
  auto postings = lookup->inverted->read_block_postings(*lookup->info, option_, reader.max_doc());
  if (!postings) return fail(QuarrixError(std::move(postings.error())));
  auto norms = fieldnorms_for(reader, term_.field(), scoring_enabled_);
  if (!norms) return fail(std::move(norms.error()));
  return std::optional<TermScorer>(std::in_place, std::move(*postings), std::move(*norms), weight_.boost_by(boost));
}

// The order of the checks saves work: an absent term costs only the dictionary lookup, and a term
// in every document never has its postings or norms opened.
Result<TermWeight::Choice> TermWeight::choose_scorer(const SegmentReader& reader, Score boost) const {
  auto lookup = look_up(reader, term_);
  if (!lookup) return fail(std::move(lookup.error()));
  if (!lookup->info) return Choice(std::in_place_type<EmptyScorer>);
  // With 500 documents in the segment and a document frequency of 500, the postings would list
  // every id. The shortcut yields no BM25 scores, so it is limited to the mode without scoring.
  if (!scoring_enabled_ && lookup->info->doc_freq == reader.max_doc()) {
    return Choice(std::in_place_type<AllDocSet>, reader.max_doc());
  }
  auto postings = lookup->inverted->read_block_postings(*lookup->info, option_, reader.max_doc());
  if (!postings) return fail(QuarrixError(std::move(postings.error())));
  auto norms = fieldnorms_for(reader, term_.field(), scoring_enabled_);
  if (!norms) return fail(std::move(norms.error()));
  return Choice(std::in_place_type<TermScorer>, std::move(*postings), std::move(*norms), weight_.boost_by(boost));
}

Result<std::unique_ptr<Scorer>> TermWeight::scorer(const SegmentReader& reader, Score boost) const {
  auto choice = choose_scorer(reader, boost);
  if (!choice) return fail(std::move(choice.error()));
  // Moves the chosen alternative to the heap under its concrete type. The decay is needed because
  // the visitor receives a reference, and make_unique needs the plain type.
  return std::visit(
      [](auto& s) -> std::unique_ptr<Scorer> { return std::make_unique<std::decay_t<decltype(s)>>(std::move(s)); },
      *choice);
}

Result<ScoreExplanation> TermWeight::explain(const SegmentReader& reader, DocId doc) const {
  auto choice = choose_scorer(reader, 1.0F);
  if (!choice) return fail(std::move(choice.error()));
  if (auto* all = std::get_if<AllDocSet>(&*choice)) {
    if (doc < all->max_doc()) return ScoreExplanation("AllQuery", 1.0F);
    return fail(does_not_match(doc));
  }
  auto* scorer = std::get_if<TermScorer>(&*choice);
  if (scorer == nullptr) return fail(does_not_match(doc));
  // A fresh scorer already stands on its first document. If that lies beyond the wanted one, no
  // seek is made and the comparison below reports no match.
  if (scorer->doc() < doc) scorer->seek(doc);
  // Tested before the document comparison, so that damaged postings are reported as such and not
  // as a document that does not match.
  if (auto st = term_scorer_status(*scorer); !st) return fail(std::move(st.error()));
  if (scorer->doc() != doc) return fail(does_not_match(doc));
  ScoreExplanation explanation = scorer->explain();
  explanation.add_context("Term=" + term_.to_string());
  return explanation;
}

// With deletions the documents must be walked and tested against the alive set. Without them the
// dictionary's document frequency is already the count, and no postings are decoded.
Result<std::uint32_t> TermWeight::count(const SegmentReader& reader) const {
  if (reader.alive_set()) {
    auto choice = choose_scorer(reader, 1.0F);
    if (!choice) return fail(std::move(choice.error()));
    return std::visit(
        [&](auto& s) -> Result<std::uint32_t> {
          const std::uint32_t n = s.count(*reader.alive_set());
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, TermScorer>) {
            if (auto st = term_scorer_status(s); !st) return fail(std::move(st.error()));
          }
          return n;
        },
        *choice);
  }
  auto lookup = look_up(reader, term_);
  if (!lookup) return fail(std::move(lookup.error()));
  return lookup->info ? lookup->info->doc_freq : 0U;
}

// An absent term leaves an EmptyScorer, which matches neither branch and ends in success without a
// callback. The all-documents case passes a constant score of 1.
Status TermWeight::for_each(const SegmentReader& reader, ScoreCallback callback) const {
  auto choice = choose_scorer(reader, 1.0F);
  if (!choice) return fail(std::move(choice.error()));
  if (auto* scorer = std::get_if<TermScorer>(&*choice)) {
    for_each_scorer(*scorer, callback);
    return term_scorer_status(*scorer);
  }
  if (auto* all = std::get_if<AllDocSet>(&*choice)) {
    for (DocId d = 0; d < all->max_doc(); ++d) callback(d, 1.0F);
  }
  return {};
}

Status TermWeight::for_each_no_score(const SegmentReader& reader, DocBufferCallback callback) const {
  auto choice = choose_scorer(reader, 1.0F);
  if (!choice) return fail(std::move(choice.error()));
  if (auto* scorer = std::get_if<TermScorer>(&*choice)) {
    for_each_no_score_scorer(*scorer, callback);
    return term_scorer_status(*scorer);
  }
  if (auto* all = std::get_if<AllDocSet>(&*choice)) for_each_no_score_scorer(*all, callback);
  return {};
}

// Pruning compares scores, so the all-documents choice, which arises only without scoring, is
// rejected. An absent term succeeds with no calls.
Status TermWeight::for_each_pruning(Score threshold, const SegmentReader& reader, PruningCallback callback) const {
  auto choice = choose_scorer(reader, 1.0F);
  if (!choice) return fail(std::move(choice.error()));
  if (auto* scorer = std::get_if<TermScorer>(&*choice)) return for_each_pruning_term_scorer(threshold, *scorer, callback);
  if (std::holds_alternative<AllDocSet>(*choice)) {
    return fail(QuarrixError::invalid_argument("for each pruning should only be called if scoring is enabled"));
  }
  return {};
}

Status for_each_pruning_term_scorer(Score threshold, TermScorer& scorer, PruningCallback callback) {
  DocId d = scorer.doc();
  if (d == TERMINATED_DOC) return term_scorer_status(scorer);
  for (;;) {
    // Blocks that cannot beat the threshold are passed over without decoding. While the threshold is
    // still -inf (a collector not yet full) no bound can lose, so none is computed; nor for the final
    // block once decoded, whose bound costs as much as scoring it.
    while (threshold > -std::numeric_limits<Score>::infinity() &&
           !(scorer.last_doc_in_block() == TERMINATED_DOC && scorer.block_loaded()) &&
           threshold > scorer.block_max_score()) {
      const DocId last = scorer.last_doc_in_block();
      if (last == TERMINATED_DOC) return term_scorer_status(scorer);
      // If the block ends at document 299, the search resumes at 300, and the shallow seek moves
      // to the block that can hold it while its documents stay undecoded.
      d = last + 1;
      scorer.shallow_seek(d);
    }
    // Required after any shallow seek: the skip reader has moved on, but the current document
    // stays stale until this seek decodes the block.
    d = scorer.seek(d);
    if (d == TERMINATED_DOC) return term_scorer_status(scorer);
    for (;;) {
      const Score s = scorer.score();
      // The callback returns the new threshold, so a rising bar applies at once to the following
      // documents and to the next block's bound.
      if (beats_threshold(s, threshold)) threshold = callback(d, s);
      // Leaving at the block's last document, rather than advancing over it, lets the outer loop
      // test the next block's bound before that block is decoded.
      if (d == scorer.last_doc_in_block()) {
        d = d + 1;
        scorer.shallow_seek(d);
        break;
      }
      d = scorer.advance();
      if (d == TERMINATED_DOC) return term_scorer_status(scorer);
    }
  }
}

}  // namespace quarrix
