/*
 * Matches documents by term membership, with one automaton for each field that has terms.
 * Construction groups the terms by field and puts each group in order, and the automaton builder
 * later depends on that order. Making a weight checks each field against the schema and builds its
 * automaton; the scorer then merges the fields' bit sets into one. An explanation runs that same
 * scorer and seeks to a single document.
 */
#include "quarrix/src/query/term_set_query.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "platform/fst/builder.hpp"
#include "quarrix/src/error/diagnostic_form.hpp"
#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/query/field_tests.hpp"

namespace quarrix {

bool TermSetAutomaton::accepts(State state) const {
  if (state == kNone) return false;
  auto node = set_.node(state);
  return node && node->is_final();
}

// A byte without an outgoing transition leads to kNone, and kNone leads only to itself, so a walk
// that has left the set cannot re-enter it. may_accept is false there, which tells the dictionary
// walk that the branch holds no key.
TermSetAutomaton::State TermSetAutomaton::next_state(State state, std::uint8_t byte) const {
  if (state == kNone) return kNone;
  auto node = set_.node(state);
  if (!node) return kNone;
  auto i = node->find_input(byte);
  if (!i) return kNone;
  return node->transition(*i).target;
}

TermSetQuery::TermSetQuery(std::vector<Term> terms) {
  for (Term& term : terms) terms_map_[term.field().field_id()].push_back(std::move(term));
  for (auto& [field, list] : terms_map_) {
    if (list.size() < 2) continue;
    // std::unique drops only adjacent equals, so the sort has to come first: b, a, b becomes a, b,
    // b and then a, b. The builder refuses a repeated key, so skipping either step would make
    // weight fail.
    std::sort(list.begin(), list.end(),
              [](const Term& a, const Term& b) { return a.serialized_term() < b.serialized_term(); });
    list.erase(std::unique(list.begin(), list.end(),
                           [](const Term& a, const Term& b) { return a.serialized_term() == b.serialized_term(); }),
               list.end());
  }
}

std::string TermSetQuery::fmt() const {
  std::string out = "TermSetQuery { terms_map: {";
  bool first_entry = true;
  for (const auto& [field, list] : terms_map_) {
    out += (first_entry ? "" : ", ") + std::string("Field(") + std::to_string(field) + "): [";
    first_entry = false;
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i].to_string();
    out += "]";
  }
  return out + "} }";
}

void TermSetQuery::query_terms(TermVisitor visitor) const {
  for (const auto& [field, list] : terms_map_) {
    for (const Term& term : list) visitor(term, false);
  }
}

Result<std::shared_ptr<const TermSetAutomaton>> build_term_set_automaton(const std::vector<Term>& terms) {
  const auto as_io = [](const plat::Error& e) { return QuarrixError(IoError::other(e.message())); };
  std::vector<std::uint8_t> bytes;
  bytes.reserve(10240);
  plat::fst::VectorSink sink(bytes);
  // A small suffix registry: the set lives for one weight and is walked, never stored.
  auto builder = plat::fst::SetBuilder::create(sink, plat::fst::BuilderOptions{.registry_slots = 1024});
  if (!builder) return fail(as_io(builder.error()));
  for (const Term& term : terms) {
    if (auto st = builder->insert(term.serialized_value_bytes()); !st) return fail(as_io(st.error()));
  }
  if (auto st = builder->finish(); !st) return fail(as_io(st.error()));
  // The sink was built over this buffer, so it is moved into the set only after finish has
  // succeeded.
  auto set = plat::fst::Set::open(std::move(bytes));
  if (!set) return fail(as_io(set.error()));
  return std::make_shared<const TermSetAutomaton>(std::move(*set));
}

Result<std::unique_ptr<QueryWeight>> TermSetQuery::weight(const ScoringMode& mode) const {
  const Schema& schema = mode.schema();
  std::vector<AutomatonWeight> fields;
  fields.reserve(terms_map_.size());
  for (const auto& [field_id, list] : terms_map_) {
    // The number comes from the caller's terms, which may belong to another schema, so it is
    // checked before the entry is looked up. This case throws, while an unindexed field is
    // returned as an error.
    if (field_id >= schema.num_fields()) {
      throw std::out_of_range("the term's field " + std::to_string(field_id) + " is beyond the schema");
    }
    const FieldEntry& entry = schema.get_field_entry(Field(field_id));
    if (!entry.is_indexed()) {
      return fail(QuarrixError::schema_error("Field " + quoted_text(entry.name()) + " is not indexed."));
    }
    auto automaton = build_term_set_automaton(list);
    if (!automaton) return fail(std::move(automaton.error()));
    fields.emplace_back(Field(field_id), std::move(*automaton));
  }
  return std::unique_ptr<QueryWeight>(std::make_unique<TermSetWeight>(std::move(fields)));
}

Result<std::unique_ptr<Scorer>> TermSetWeight::scorer(const SegmentReader& reader, Score boost) const {
  if (fields_.empty()) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  auto docs = fields_.front().matching_docs(reader);
  if (!docs) return fail(std::move(docs.error()));
  for (std::size_t f = 1; f < fields_.size(); ++f) {
    auto more = fields_[f].matching_docs(reader);
    if (!more) return fail(std::move(more.error()));
    const auto words = more->words();
    for (std::size_t w = 0; w < words.size(); ++w) {
      // Each round takes the lowest set bit and then clears it: word 2 holding binary 1010 inserts
      // documents 129 and 131. A document already found through an earlier field just sets the
      // same bit again.
      for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
        docs->insert(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
      }
    }
  }
  return std::unique_ptr<Scorer>(std::make_unique<ConstantScorer<BitSetDocSet>>(BitSetDocSet(std::move(*docs)), boost));
}

Result<ScoreExplanation> TermSetWeight::explain(const SegmentReader& reader, DocId doc) const {
  auto s = scorer(reader, 1.0F);
  if (!s) return fail(std::move(s.error()));
  // A seek that lands on a later document means this one is absent: with matches 3 and 7, seeking
  // 5 gives 7. The range test comes first, so a number above MAX_VALID_DOC is never sought.
  if (doc > MAX_VALID_DOC || (*s)->seek(doc) != doc) return fail(does_not_match(doc));
  return ScoreExplanation("BooleanQuery with no scoring", 1.0F);
}

}  // namespace quarrix
