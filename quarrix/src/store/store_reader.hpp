#pragma once
// Reads a segment's document store: the blocks of documents, the layered skip index that maps
// document ids to blocks, and an LRU cache of decompressed blocks. Copies share the cache; a reader
// may be used from any number of threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quarrix/common/file_slice.hpp"
#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/store/block_cache.hpp"
#include "quarrix/src/store/checkpoint.hpp"
#include "quarrix/src/store/skip_index.hpp"

namespace quarrix {

struct CacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::size_t num_entries = 0;
};

class StoreReader {
 public:
  // `store_file` is the component's body (its file footer already removed). A cache is kept only when
  // cache_num_blocks > 0.
  static IoResult<StoreReader> open(const FileSlice& store_file, std::size_t cache_num_blocks);

  std::uint8_t compressor() const { return compressor_; }
  std::uint32_t doc_store_version() const { return version_; }
  const FileSlice& block_data() const { return block_data_; }
  std::size_t skip_index_len() const { return skip_index_len_; }

  std::vector<Checkpoint> block_checkpoints() const { return skip_index_.block_checkpoints(); }
  std::optional<Checkpoint> seek(std::uint32_t doc) const { return skip_index_.seek(doc); }
  IoResult<OwnedBytes> read_block(const Checkpoint& checkpoint) const;

  // The binary form of one document, sharing the decompressed block. InvalidArgument "Failed to
  // lookup Doc #{}." for an id the store does not hold; IoError for unreadable or corrupt blocks.
  Result<OwnedBytes> get_document_bytes(std::uint32_t doc) const;

  // Every document in id order that `alive` accepts (all when it is empty), block by block. A block
  // that cannot be read yields "error when reading block in doc store"; checkpoints that do not follow
  // one another, a block holding another number of documents than its checkpoint names, or a document
  // that cannot be cut out of its block yield an invalid-data error. Each error is visited once, with
  // the first document concerned, and ends the walk.
  void for_each_document(const std::function<bool(std::uint32_t)>& alive,
                         const std::function<void(std::uint32_t, IoResult<OwnedBytes>)>& visit) const;

  CacheStats cache_stats() const;

 private:
  struct SharedCache {
    explicit SharedCache(std::size_t capacity) : cache(capacity) {}
    std::mutex lock;
    BlockCache cache;
  };
  struct Counters {
    std::atomic<std::uint64_t> hits{0};
    std::atomic<std::uint64_t> misses{0};
  };

  IoResult<OwnedBytes> decompress(const OwnedBytes& stored) const;

  FileSlice block_data_ = FileSlice::empty();
  SkipIndex skip_index_;
  std::size_t skip_index_len_ = 0;
  std::uint8_t compressor_ = 0;
  std::uint32_t version_ = 2;
  std::shared_ptr<SharedCache> cache_;
  std::shared_ptr<Counters> counters_;
};

// The bytes of document `position` of a decompressed block (offset table and count at its end). A
// position past the count is InternalError "Attempted to read doc from wrong block"; a table that does
// not fit the block is an IoError.
Result<OwnedBytes> document_in_block(const OwnedBytes& block, std::uint32_t position);

}  // namespace quarrix
