/*
 * Stores blocks under source and index, keeps a running total of their bytes, and evicts the
 * oldest-stamped ones when an insert takes the total over capacity. Callers stamp blocks when they
 * create or hit them, and eviction sorts by those stamps. The counters are atomics changed without
 * a common lock, so the total may exceed the capacity for a moment between an insert and its
 * eviction.
 */
#include "quarrix-extension/quarrix-client/src/ram_cache/byte_range_cache.hpp"

#include <algorithm>
#include <tuple>

namespace quarrix::client {

// At least one concurrent fetch is enforced because readers step through their fetches in batches
// of this size, and a batch of 0 would never advance.
ByteRangeCache::ByteRangeCache(const RamCacheSettings& settings)
    : capacity_bytes_(settings.capacity_bytes),
      block_size_(std::max(settings.block_size, kMinRamCacheBlockSize)),
      max_concurrent_fetches_(std::max<std::uint64_t>(settings.max_concurrent_fetches, 1)),
      readahead_blocks_(settings.readahead_blocks) {}

SharedCachedBlock ByteRangeCache::lookup_block(const BlockKey& key) const { return blocks_.find(key).value_or(nullptr); }

SharedCachedBlock ByteRangeCache::lookup_block(const BlockKeyRef& key) const {
  return blocks_.find(key).value_or(nullptr);
}

void ByteRangeCache::insert_block(const BlockKey& key, SharedCachedBlock block) {
  // The length is taken before the block is moved away.
  const std::uint64_t length = block->data->size();
  // A block whose key is already present is dropped without being counted, so stored bytes are not
  // added twice.
  if (!blocks_.insert_if_absent(key, std::move(block))) return;
  // fetch_add returns the old total: with 80 used, a block of 30 gives 110, which starts an
  // eviction at a capacity of 100.
  const std::uint64_t used = used_bytes_.fetch_add(length) + length;
  if (used > capacity_bytes_) evict();
}

// Sorting works on copied stamps, because readers may change the live ones during the sort.
void ByteRangeCache::evict() {
  std::vector<std::tuple<std::uint64_t, BlockKey, std::uint64_t>> snapshot;  // stamp, key, length
  blocks_.for_each([&](const BlockKey& key, const SharedCachedBlock& block) {
    snapshot.emplace_back(block->last_access.load(std::memory_order_relaxed), key, block->data->size());
  });
  std::sort(snapshot.begin(), snapshot.end(),
            [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  std::uint64_t removed = 0;
  for (const auto& [stamp, key, length] : snapshot) {
    if (used_bytes_.load() <= capacity_bytes_) break;
    // Another thread may be evicting the same keys; subtracting only after a successful erase
    // keeps a block from being deducted twice.
    if (blocks_.erase(key)) {
      used_bytes_.fetch_sub(length);
      ++removed;
    }
  }
  evictions_.fetch_add(removed);
}

RamCacheCounters ByteRangeCache::counters() const {
  RamCacheCounters c;
  c.capacity_bytes = capacity_bytes_;
  c.block_size = block_size_;
  c.used_bytes = used_bytes_.load();
  c.block_count = blocks_.size();
  c.hits = hits_.load();
  c.misses = misses_.load();
  c.fetches = fetches_.load();
  c.fetched_bytes = fetched_bytes_.load();
  c.parallel_fetches = parallel_fetches_.load();
  c.evictions = evictions_.load();
  c.prefetch_started = prefetch_started_.load();
  c.prefetch_dropped = prefetch_dropped_.load();
  c.max_concurrent_fetches = max_concurrent_fetches_;
  c.readahead_blocks = readahead_blocks_;
  return c;
}

std::string ByteRangeCache::debug_text() const {
  return "ByteRangeCache { capacity_bytes: " + std::to_string(capacity_bytes_) +
         ", block_size: " + std::to_string(block_size_) + ", used_bytes: " + std::to_string(used_bytes_.load()) +
         ", block_count: " + std::to_string(blocks_.size()) + " }";
}

// Each call builds a separate cache, with its own blocks and counters.
std::shared_ptr<ByteRangeCache> ram_cache_from_env() {
  return std::make_shared<ByteRangeCache>(ram_cache_settings_from_env());
}

std::shared_ptr<ByteRangeCache> ram_cache_global() {
  // Deliberately leaked: detached read-ahead threads may still use it while the process exits.
  static auto* const global = new std::shared_ptr<ByteRangeCache>(ram_cache_from_env());
  return *global;
}

}  // namespace quarrix::client
