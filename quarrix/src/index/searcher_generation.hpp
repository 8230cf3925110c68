#pragma once
// The set of segments one searcher was built from, and the registry of the generations still held.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarrix/src/index/segment_id.hpp"
#include "quarrix/src/index/segment_meta.hpp"

namespace quarrix {

// Segment id to its delete opstamp, ordered by the id bytes.
using GenerationSegments = std::map<SegmentId, std::optional<Opstamp>>;

// {Seg("0a1b2c3d"): Some(4), Seg("..."): None}
std::string generation_segments_diagnostic(const GenerationSegments& segments);

class SearcherGeneration {
 public:
  SearcherGeneration(std::uint64_t generation_id, GenerationSegments segments)
      : generation_id_(generation_id), segments_(std::move(segments)) {}
  std::uint64_t generation_id() const { return generation_id_; }
  const GenerationSegments& segments() const { return segments_; }

 private:
  std::uint64_t generation_id_;
  GenerationSegments segments_;
};

// Hands out tracked generations: each stays listed while any holder keeps it.
class SearcherGenerationInventory {
 public:
  SearcherGenerationInventory();
  std::shared_ptr<const SearcherGeneration> track(SearcherGeneration generation) const;
  // The live generations in registration order.
  std::vector<std::shared_ptr<const SearcherGeneration>> list() const;
  std::size_t num_live() const;
  // Waits until the live count is `count` or the timeout passes; true when it was reached.
  bool wait_for_live_count(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::size_t live = 0;
    std::vector<std::weak_ptr<const SearcherGeneration>> entries;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quarrix
