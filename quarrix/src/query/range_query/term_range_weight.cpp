/*
 * Turns a key range into a ready-made set of documents. The scorer streams the dictionary terms
 * between the two bounds, reads the postings of each and inserts their documents into one bit set
 * sized to the segment, so all the work is done before the first document is handed out. Any read
 * error ends the build with that error instead of a partial set.
 */
#include "quarrix/src/query/range_query/term_range_weight.hpp"

#include "quarrix/common/bit_set_doc_set.hpp"
#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/query/constant_scorer.hpp"

namespace quarrix {
namespace {

// The bound's value is read only for the two kinds that carry one; the default case leaves that
// side open.
KeyBound key_bound(const KeyBytesBound& bound) {
  switch (bound.kind()) {
    case KeyBytesBound::Kind::Included: return KeyBound::included(*bound.value());
    case KeyBytesBound::Kind::Excluded: return KeyBound::excluded(*bound.value());
    default: return KeyBound::unbounded();
  }
}

}  // namespace

Result<std::unique_ptr<Scorer>> TermRangeWeight::scorer(const SegmentReader& reader, Score boost) const {
  BitSet bits = BitSet::with_max_value(reader.max_doc());
  auto inverted = reader.inverted_index(field_);
  if (!inverted) return fail(std::move(inverted.error()));
  const TermDictionary& terms = (*inverted)->terms();
  TermStreamer stream = terms.range(key_bound(lower_), key_bound(upper_));
  std::uint64_t keys_read = 0;
  for (;;) {
    auto more = stream.advance();
    if (!more) return fail(QuarrixError(std::move(more.error())));
    if (!*more) break;
    // The limit counts keys, not documents: with a limit of 2 the third key stops the loop before
    // its postings are read, and a limit of 0 matches nothing.
    if (limit_ && keys_read >= *limit_) break;
    ++keys_read;
    auto info = terms.term_info_from_ord(stream.term_ord());
    if (!info) return fail(QuarrixError(std::move(info.error())));
    // Every document id is checked against max_doc when its block is decoded.
    auto postings = (*inverted)->read_block_postings(*info, RecordOption::Basic, reader.max_doc());
    if (!postings) return fail(QuarrixError(std::move(postings.error())));
    // An empty block marks the end of the postings. A document under several keys is inserted
    // repeatedly, which leaves a set unchanged.
    while (!postings->docs().empty()) {
      for (DocId d : postings->docs()) bits.insert(d);
      if (auto st = postings->advance(); !st) return fail(QuarrixError(std::move(st.error())));
    }
  }
  return std::unique_ptr<Scorer>(std::make_unique<BitSetScorer>(BitSetDocSet(std::move(bits)), boost));
}

Result<ScoreExplanation> TermRangeWeight::explain(const SegmentReader& reader, DocId doc) const {
  auto scorer = this->scorer(reader, 1.0F);
  if (!scorer) return fail(std::move(scorer.error()));
  // The whole range is built to test one document; seek lands on a later document when this one is
  // not in the set.
  if ((*scorer)->seek(doc) != doc) return fail(does_not_match(doc));
  return ScoreExplanation("RangeQuery", 1.0F);
}

}  // namespace quarrix
