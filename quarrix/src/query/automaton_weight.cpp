/*
 * Turns an automaton over dictionary keys into a scorer for one segment. matching_docs streams the
 * accepted terms, reads the postings of each and gathers their documents in a bit set, so a
 * document that holds several accepted terms appears once. The scorer is built on that finished
 * set, and explain builds a scorer of its own just to test one document.
 */
#include "quarrix/src/query/automaton_weight.hpp"

#include "quarrix/src/index/segment_reader.hpp"

namespace quarrix {

// For example, 61 FF becomes 62: the FF cannot be raised, so it is dropped and the byte before it
// is raised instead.
std::optional<std::vector<std::uint8_t>> prefix_end(std::span<const std::uint8_t> prefix) {
  std::vector<std::uint8_t> end(prefix.begin(), prefix.end());
  while (!end.empty() && end.back() == 0xFF) end.pop_back();
  if (end.empty()) return std::nullopt;
  ++end.back();
  return end;
}

Result<BitSet> AutomatonWeight::matching_docs(const SegmentReader& reader) const {
  const std::uint32_t max_doc = reader.max_doc();
  BitSet docs = BitSet::with_max_value(max_doc);
  auto inverted = reader.inverted_index(field_);
  if (!inverted) return fail(std::move(inverted.error()));
  const InvertedIndexReader& index = **inverted;

  KeyBound lower = KeyBound::unbounded();
  KeyBound upper = KeyBound::unbounded();
  // The range confines the walk to one JSON path: for the path bytes 61 00 it runs from 61 00
  // inclusive to 61 01 exclusive. Without an end from prefix_end the upper side stays open.
  if (json_path_bytes_) {
    lower = KeyBound::included(*json_path_bytes_);
    if (auto end = prefix_end(*json_path_bytes_)) upper = KeyBound::excluded(*end);
  }
  TermStreamer terms = index.terms().search(automaton_, lower, upper);
  for (;;) {
    auto more = terms.advance();
    if (!more) return fail(QuarrixError(std::move(more.error())));
    if (!*more) break;
    auto info = index.terms().term_info_from_ord(terms.term_ord());
    if (!info) return fail(QuarrixError(std::move(info.error())));
    auto postings = index.read_block_postings(*info, RecordOption::Basic);
    if (!postings) return fail(QuarrixError(std::move(postings.error())));
    for (;;) {
      auto block = postings->docs();
      if (block.empty()) break;
      for (DocId doc : block) {
        // The bit set is sized for max_doc, so an id from damaged postings must be turned into an
        // error before the insert.
        if (doc >= max_doc) {
          return fail(QuarrixError(IoError::invalid_data("postings hold document " + std::to_string(doc) +
                                                         " of a segment of " + std::to_string(max_doc) +
                                                         " documents")));
        }
        docs.insert(doc);
      }
      if (auto st = postings->advance(); !st) return fail(QuarrixError(std::move(st.error())));
    }
  }
  return docs;
}

Result<std::unique_ptr<Scorer>> AutomatonWeight::scorer(const SegmentReader& reader, Score boost) const {
  auto docs = matching_docs(reader);
  if (!docs) return fail(std::move(docs.error()));
  return std::unique_ptr<Scorer>(
      std::make_unique<ConstantScorer<BitSetDocSet>>(BitSetDocSet(std::move(*docs)), boost));
}

Result<ScoreExplanation> AutomatonWeight::explain(const SegmentReader& reader, DocId doc) const {
  auto scorer = this->scorer(reader, 1.0F);
  if (!scorer) return fail(std::move(scorer.error()));
  // An exhausted scorer stands on TERMINATED_DOC, so seeking that value would look like a match if
  // it were not refused first.
  if (doc == TERMINATED_DOC || (*scorer)->seek(doc) != doc) return fail(QuarrixError::invalid_argument("Document does not exist"));
  return ScoreExplanation("AutomatonScorer", 1.0F);
}

}  // namespace quarrix
