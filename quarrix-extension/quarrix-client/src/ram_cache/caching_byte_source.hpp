#pragma once
// A byte source behind the RAM block cache: every read is cut into blocks of the cache's block size;
// cached blocks are served from memory, missing ones fetched from the inner source (one request per
// run of adjacent missing blocks, several runs in parallel) and stored. After a read, the blocks that
// follow it can be read ahead in the background.

#include <memory>
#include <string>

#include "quarrix-extension/quarrix-client/src/byte_source/byte_source.hpp"
#include "quarrix-extension/quarrix-client/src/ram_cache/byte_range_cache.hpp"

namespace quarrix::client {

class CachingByteSource final : public ByteSource {
 public:
  // `source_id` names the source in the cache (the location text); `len` is taken from `inner`.
  CachingByteSource(SharedByteSource inner, std::shared_ptr<ByteRangeCache> cache, std::string source_id);

  // CachingByteSource { source_id: "…", len: L, cache: ByteRangeCache { … } }
  std::string debug_text() const override;
  // Failures: invalid input "invalid range S..E (start > end)"; unexpected end of file "range S..E
  // exceeds source length L"; an inner error unchanged; unexpected end of file "short read from inner
  // source: wanted N bytes for range A..B, got M"; other "fetch thread panicked" or
  // "failed to spawn thread: …".
  IoResult<std::vector<std::uint8_t>> read_range(std::uint64_t start, std::uint64_t end) const override;
  // A range inside one cached block is a view of the block's shared buffer, counted and stamped as a
  // hit like a read; anything else is read_range's buffer.
  IoResult<OwnedBytes> read_bytes(std::uint64_t start, std::uint64_t end) const override;
  std::uint64_t len() const override { return len_; }
  // prefetch_range for every range.
  void prefetch(std::span<const SourceRange> ranges) const override;

  // Requests a background read of the missing blocks of [start, end) and returns at once. Nothing is
  // done with the cache disabled, an empty range or one past the end; a request beyond the process's
  // limit of tasks in flight is dropped.
  void prefetch_range(std::uint64_t start, std::uint64_t end) const;

 private:
  // Starts the read-ahead of the blocks after a read that ended at `end`.
  void read_ahead_after(std::uint64_t end) const;

  SharedByteSource inner_;
  std::shared_ptr<ByteRangeCache> cache_;
  std::shared_ptr<const std::string> source_id_;
  std::size_t source_id_hash_;
  std::uint64_t len_;
};

}  // namespace quarrix::client
