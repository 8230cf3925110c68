/*
 * Builds the shared state behind a searcher and answers index-wide statistics by summing over its
 * segments. Creation first proves that the generation describes the given readers, then opens one
 * document store per reader, and only then assembles the state, so a failure yields no half-built
 * searcher.
 */
#include "quarrix/src/index/searcher.hpp"

#include <stdexcept>

namespace quarrix {

Result<Searcher> Searcher::create(std::shared_ptr<const Schema> schema, Index index,
                                  std::vector<std::shared_ptr<const SegmentReader>> segment_readers,
                                  std::shared_ptr<const SearcherGeneration> generation,
                                  std::size_t store_cache_blocks) {
  GenerationSegments own;
  // The delete opstamp is part of the comparison: the same segment with Some(4) on one side and
  // Some(7) on the other is a mismatch.
  for (const auto& r : segment_readers) own[r->segment_id()] = r->delete_opstamp();
  if (own != generation->segments()) {
    throw std::logic_error("Set of segments referenced by this Searcher and its SearcherGeneration must match: " +
                           generation_segments_diagnostic(own) + " != " +
                           generation_segments_diagnostic(generation->segments()));
  }
  std::vector<StoreReader> stores;
  stores.reserve(segment_readers.size());
  for (const auto& r : segment_readers) {
    auto store = StoreReader::open(r->store_file(), store_cache_blocks);
    if (!store) return fail(QuarrixError(std::move(store.error())));
    // Stores are appended in reader order, which lets one segment ordinal index both vectors.
    stores.push_back(std::move(*store));
  }
  auto state = std::make_shared<State>(
      State{std::move(generation), std::move(stores), std::move(segment_readers), std::move(index), std::move(schema)});
  return Searcher(std::move(state));
}

Result<std::uint64_t> Searcher::total_num_tokens(Field field) const {
  std::uint64_t sum = 0;
  for (const auto& r : state_->segment_readers) {
    auto inverted = r->inverted_index(field);
    // One failing segment fails the whole sum; a partial total is never returned.
    if (!inverted) return fail(inverted.error());
    sum += (*inverted)->total_num_tokens();
  }
  return sum;
}

std::uint64_t Searcher::total_num_docs() const {
  std::uint64_t sum = 0;
  // Segments with a max_doc of 10 and 5 give 15, even if 2 of those documents are deleted.
  for (const auto& r : state_->segment_readers) sum += r->max_doc();
  return sum;
}

Result<std::uint64_t> Searcher::doc_freq(const Term& term) const {
  std::uint64_t sum = 0;
  for (const auto& r : state_->segment_readers) {
    auto inverted = r->inverted_index(term.field());
    if (!inverted) return fail(inverted.error());
    auto info = (*inverted)->terms().get(term.serialized_value_bytes());
    if (!info) return fail(QuarrixError(std::move(info.error())));
    // A term missing from a segment's dictionary adds nothing, so a term found nowhere gives 0 and
    // no error.
    if (*info) sum += (*info)->doc_freq;
  }
  return sum;
}

}  // namespace quarrix
