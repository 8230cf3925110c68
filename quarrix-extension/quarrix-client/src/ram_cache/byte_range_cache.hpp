#pragma once
// The process-wide RAM block cache: fixed-size blocks of byte sources, keyed by source id and block
// index, bounded in bytes with least-recently-used eviction. Blocks enter only through reads and
// read-ahead, are never replaced in place, and stay valid for readers that hold them after eviction.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/concurrent/sharded_map.hpp"
#include "quarrix-extension/quarrix-client/src/ram_cache/ram_cache_settings.hpp"

namespace quarrix::client {

struct BlockKey {
  std::shared_ptr<const std::string> source_id;
  std::uint64_t block_index = 0;
};

// A lookup key that borrows the source id and carries its hash, computed once per source, so that a
// read hit neither copies the shared id nor hashes its text.
struct BlockKeyRef {
  const std::string* source_id = nullptr;
  std::size_t source_id_hash = 0;
  std::uint64_t block_index = 0;
};

inline std::size_t source_id_hash(const std::string& source_id) { return std::hash<std::string>{}(source_id); }

struct BlockKeyHash {
  using is_transparent = void;
  static std::size_t combine(std::size_t id_hash, std::uint64_t block_index) {
    return id_hash ^ (std::hash<std::uint64_t>{}(block_index) * 0x9E3779B97F4A7C15ULL);
  }
  std::size_t operator()(const BlockKey& k) const { return combine(source_id_hash(*k.source_id), k.block_index); }
  std::size_t operator()(const BlockKeyRef& k) const { return combine(k.source_id_hash, k.block_index); }
};

struct BlockKeyEq {
  using is_transparent = void;
  static bool same(const std::string* a, std::uint64_t ai, const std::string* b, std::uint64_t bi) {
    return ai == bi && (a == b || *a == *b);
  }
  bool operator()(const BlockKey& a, const BlockKey& b) const {
    return same(a.source_id.get(), a.block_index, b.source_id.get(), b.block_index);
  }
  bool operator()(const BlockKeyRef& a, const BlockKey& b) const {
    return same(a.source_id, a.block_index, b.source_id.get(), b.block_index);
  }
  bool operator()(const BlockKey& a, const BlockKeyRef& b) const { return (*this)(b, a); }
};

struct CachedBlock {
  CachedBlock(std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::uint64_t stamp)
      : data(std::move(bytes)), last_access(stamp) {}
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::atomic<std::uint64_t> last_access;
};

using SharedCachedBlock = std::shared_ptr<CachedBlock>;

// A copy of the settings and counters at one moment (each read on its own).
struct RamCacheCounters {
  std::uint64_t capacity_bytes = 0;
  std::uint64_t block_size = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t block_count = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t fetches = 0;
  std::uint64_t fetched_bytes = 0;
  std::uint64_t parallel_fetches = 0;
  std::uint64_t evictions = 0;
  std::uint64_t prefetch_started = 0;
  std::uint64_t prefetch_dropped = 0;
  std::uint64_t max_concurrent_fetches = 0;
  std::uint64_t readahead_blocks = 0;

  bool enabled() const { return capacity_bytes != 0; }
  // hits / (hits + misses), 0 when both are 0.
  double hit_ratio() const { return hits + misses == 0 ? 0.0 : static_cast<double>(hits) / double(hits + misses); }
};

class ByteRangeCache {
 public:
  explicit ByteRangeCache(const RamCacheSettings& settings);
  ByteRangeCache(const ByteRangeCache&) = delete;
  ByteRangeCache& operator=(const ByteRangeCache&) = delete;

  std::uint64_t capacity_bytes() const { return capacity_bytes_; }
  std::uint64_t block_size() const { return block_size_; }
  std::uint64_t max_concurrent_fetches() const { return max_concurrent_fetches_; }
  std::uint64_t readahead_blocks() const { return readahead_blocks_; }

  // The block stored under the key, or null; holds the shard's shared lock only for the lookup.
  SharedCachedBlock lookup_block(const BlockKey& key) const;
  SharedCachedBlock lookup_block(const BlockKeyRef& key) const;
  // Stores the block unless the key is present, accounts its length and evicts the least recently
  // used blocks while the cache is over its budget.
  void insert_block(const BlockKey& key, SharedCachedBlock block);
  // The next recency stamp.
  std::uint64_t next_stamp() { return access_clock_.fetch_add(1, std::memory_order_relaxed) + 1; }

  RamCacheCounters counters() const;
  // ByteRangeCache { capacity_bytes: C, block_size: B, used_bytes: U, block_count: N }
  std::string debug_text() const;

 private:
  friend class CachingByteSource;

  void evict();

  plat::ShardedMap<BlockKey, SharedCachedBlock, BlockKeyHash, BlockKeyEq> blocks_;
  const std::uint64_t capacity_bytes_;
  const std::uint64_t block_size_;
  const std::uint64_t max_concurrent_fetches_;
  const std::uint64_t readahead_blocks_;
  std::atomic<std::uint64_t> prefetches_in_flight_{0};
  std::atomic<std::uint64_t> used_bytes_{0};
  std::atomic<std::uint64_t> access_clock_{0};
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
  std::atomic<std::uint64_t> fetches_{0};
  std::atomic<std::uint64_t> fetched_bytes_{0};
  std::atomic<std::uint64_t> evictions_{0};
  std::atomic<std::uint64_t> parallel_fetches_{0};
  std::atomic<std::uint64_t> prefetch_started_{0};
  std::atomic<std::uint64_t> prefetch_dropped_{0};
};

// A cache built from the environment's settings (ram_cache_settings_from_env).
std::shared_ptr<ByteRangeCache> ram_cache_from_env();

// The process-wide cache, made by ram_cache_from_env on first use (thread-safe) and never destroyed,
// so that read-ahead threads still running at exit find it intact.
std::shared_ptr<ByteRangeCache> ram_cache_global();

}  // namespace quarrix::client
