#pragma once
// A read-only view of an index at one generation of segments: the segment readers, their document
// store readers and the tracked generation. Copies share one immutable state, released with the last.
#include <cstdint>
#include <memory>
#include <vector>

#include "quarrix/src/index/searcher_generation.hpp"
#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/schema/term.hpp"
#include "quarrix/src/store/store_reader.hpp"

namespace quarrix {

class Searcher {
 public:
  // Opens a store reader per segment with `store_cache_blocks` blocks of cache (IoError on failure).
  // The generation must list exactly the segments of the readers (an internal fault otherwise).
  static Result<Searcher> create(std::shared_ptr<const Schema> schema, Index index,
                                 std::vector<std::shared_ptr<const SegmentReader>> segment_readers,
                                 std::shared_ptr<const SearcherGeneration> generation,
                                 std::size_t store_cache_blocks);

  const Schema& schema() const { return *state_->schema; }
  const Index& index() const { return state_->index; }
  const std::vector<std::shared_ptr<const SegmentReader>>& segment_readers() const { return state_->segment_readers; }
  // An ordinal at or past the number of segments is a broken contract (std::out_of_range).
  const SegmentReader& segment_reader(std::uint32_t ordinal) const { return *state_->segment_readers.at(ordinal); }
  const StoreReader& store_reader(std::uint32_t ordinal) const { return state_->store_readers.at(ordinal); }
  const SearcherGeneration& generation() const { return *state_->generation; }

  // Sums over the segments; a deleted document still counts until its segment is merged away.
  Result<std::uint64_t> total_num_tokens(Field field) const;
  std::uint64_t total_num_docs() const;
  Result<std::uint64_t> doc_freq(const Term& term) const;

 private:
  // Members go in reverse of their declaration: schema, index, segment readers, store readers, and
  // last the generation, which then leaves the registry.
  struct State {
    std::shared_ptr<const SearcherGeneration> generation;
    std::vector<StoreReader> store_readers;
    std::vector<std::shared_ptr<const SegmentReader>> segment_readers;
    Index index;
    std::shared_ptr<const Schema> schema;
  };
  explicit Searcher(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace quarrix
