#pragma once
// The reader of an index: hands out the current searcher, swaps in a new one after each commit (or
// only when asked), and lets registered warmers prepare each new searcher and forget dead ones.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quarrix/src/index/searcher.hpp"

namespace quarrix {

enum class ReloadMode : std::uint8_t { Manual = 0, OnCommit = 1 };

// Implemented by users of the engine; the reader holds warmers by weak reference only.
class Warmer {
 public:
  virtual ~Warmer() = default;
  // Prepares what the warmer keeps for the searcher's generation; an error fails the searcher's creation.
  virtual Status warm(const Searcher& searcher) = 0;
  // Drops whatever is kept for generations not in `live`.
  virtual void collect(const std::vector<std::shared_ptr<const SearcherGeneration>>& live) = 0;
};

class IndexReader;
struct ReaderCore;

struct IndexReaderBuilder {
  Index index;
  ReloadMode reload_mode = ReloadMode::OnCommit;
  std::vector<std::weak_ptr<Warmer>> warmers;
  std::size_t warming_threads = 1;
  std::size_t store_cache_blocks = 100;

  static IndexReaderBuilder from_index(Index index) { return IndexReaderBuilder{std::move(index)}; }
  // Builds the first searcher; with OnCommit also subscribes to meta.json changes.
  Result<IndexReader> try_build() &&;
};

class IndexReader {
 public:
  // The current searcher; never waits for a reload.
  Searcher searcher() const;
  // Reads meta.json afresh and makes the new searcher current; on failure the current one stays.
  Status reload() const;
  // The error of the latest reload that failed (cleared by one that succeeds).
  std::optional<QuarrixError> last_reload_error() const;
  // The live generations of this reader's searchers.
  const SearcherGenerationInventory& generations() const;

 private:
  friend struct IndexReaderBuilder;
  IndexReader(std::shared_ptr<ReaderCore> core, WatchRegistration registration)
      : core_(std::move(core)), registration_(std::move(registration)) {}
  std::shared_ptr<ReaderCore> core_;
  WatchRegistration registration_;
};

}  // namespace quarrix
