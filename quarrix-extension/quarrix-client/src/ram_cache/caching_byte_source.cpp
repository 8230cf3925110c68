/*
 * Serves range reads of a byte source through the shared block cache. A read is checked against
 * the source length and split into blocks; neighbouring missing blocks are joined into runs,
 * fetched from the inner source, stored, and the result is put together from blocks the read
 * itself holds. read_bytes avoids the copy when one cached block covers the range and otherwise
 * falls back to read_range. A successful read may then start read-ahead on a detached thread,
 * which fills the cache the same way but drops its failures.
 */
#include "quarrix-extension/quarrix-client/src/ram_cache/caching_byte_source.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "quarrix/src/error/diagnostic_form.hpp"

namespace quarrix::client {
namespace {

// Blocks [first, last) and the bytes they cover.
struct Run {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  // Byte offsets, end exclusive; missing_runs fills them in once the run has stopped growing.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// With blocks of 4 bytes, a length of 18, first_block 2 and the last two of three slots empty,
// blocks 3 and 4 form one run [3, 5) covering bytes 12 to 18, cut from 20 by the length.
std::vector<Run> missing_runs(std::span<const SharedCachedBlock> slots, std::uint64_t first_block,
                              std::uint64_t block_size, std::uint64_t len) {
  std::vector<Run> runs;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i]) continue;
    const std::uint64_t block = first_block + i;
    // `last` is exclusive, so equality means that this block directly follows the run.
    if (!runs.empty() && runs.back().last == block) {
      runs.back().last = block + 1;
    } else {
      runs.push_back(Run{block, block + 1, 0, 0});
    }
  }
  for (Run& r : runs) {
    r.start = r.first * block_size;
    r.end = std::min(r.last * block_size, len);
  }
  return runs;
}

// Splits a fetched run into stamped blocks and stores them; `slots` (from `first_block`) receive this
// reader's own copies when given. A run of one block hands its buffer over without copying.
void store_run(ByteRangeCache& cache, const std::shared_ptr<const std::string>& source_id, const Run& run,
               std::vector<std::uint8_t>&& bytes, std::span<SharedCachedBlock> slots,
               std::uint64_t first_block) {
  const std::uint64_t b = cache.block_size();
  for (std::uint64_t block = run.first; block < run.last; ++block) {
    // Offsets are relative to the run's buffer: in a run of bytes 12 to 18 with blocks of 4, block
    // 4 takes 4 to 6. The buffer must hold the whole run, which callers check first.
    const std::uint64_t from = block * b - run.start;
    const std::uint64_t to = std::min((block + 1) * b, run.end) - run.start;
    // Moving the buffer is sound here because a run of one block passes through the loop once.
    auto data = run.last - run.first == 1
                    ? std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))
                    : std::make_shared<const std::vector<std::uint8_t>>(
                          bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
    auto cached = std::make_shared<CachedBlock>(std::move(data), cache.next_stamp());
    cache.insert_block(BlockKey{source_id, block}, cached);
    // The slot keeps this reader's block even if the insert found the key taken or eviction has
    // already removed it.
    if (!slots.empty()) slots[block - first_block] = std::move(cached);
  }
}

// An exception leaving a thread's function would end the process, so it is turned into an error.
IoResult<std::vector<std::uint8_t>> fetch_guarded(const ByteSource& inner, const Run& run) {
  try {
    return inner.read_range(run.start, run.end);
  } catch (...) {
    return io_fail(IoError::other("fetch thread panicked"));
  }
}

}  // namespace

// The hash is taken from the stored id, since the parameter has been moved from. The length is
// read once, and later range checks and block ends rely on it.
CachingByteSource::CachingByteSource(SharedByteSource inner, std::shared_ptr<ByteRangeCache> cache,
                                     std::string source_id)
    : inner_(std::move(inner)),
      cache_(std::move(cache)),
      source_id_(std::make_shared<const std::string>(std::move(source_id))),
      source_id_hash_(source_id_hash(*source_id_)),
      len_(inner_->len()) {}

std::string CachingByteSource::debug_text() const {
  return struct_diagnostic(
      "CachingByteSource",
      {{"source_id", quoted_text(*source_id_)}, {"len", std::to_string(len_)}, {"cache", cache_->debug_text()}},
      false);
}

IoResult<std::vector<std::uint8_t>> CachingByteSource::read_range(std::uint64_t start, std::uint64_t end) const {
  if (end < start) {
    return io_fail(IoError(IoErrorKind::InvalidInput, "invalid range " + std::to_string(start) + ".." +
                                                          std::to_string(end) + " (start > end)"));
  }
  if (end > len_) {
    return io_fail(IoError(IoErrorKind::UnexpectedEof, "range " + std::to_string(start) + ".." + std::to_string(end) +
                                                           " exceeds source length " + std::to_string(len_)));
  }
  std::vector<std::uint8_t> result;
  if (start == end) {
    // nothing to read
  } else if (cache_->capacity_bytes() == 0) {
    auto direct = inner_->read_range(start, end);
    if (!direct) return direct;
    result = std::move(*direct);
  } else {
    ByteRangeCache& cache = *cache_;
    const std::uint64_t b = cache.block_size();
    const std::uint64_t first = start / b;
    // `end` is exclusive: with blocks of 4, bytes 3 to 8 touch blocks 0 and 1, while 8 / 4 would
    // add block 2. The empty range was handled above, so end - 1 cannot wrap.
    const std::uint64_t last = (end - 1) / b;
    // Reads of one or two blocks (the common case) keep their slots on the stack.
    const std::uint64_t count = last - first + 1;
    SharedCachedBlock inline_slots[2];
    std::vector<SharedCachedBlock> heap_slots;
    if (count > 2) heap_slots.resize(count);
    const std::span<SharedCachedBlock> slots =
        count > 2 ? std::span<SharedCachedBlock>(heap_slots) : std::span<SharedCachedBlock>(inline_slots, count);
    std::uint64_t missing = 0;
    for (std::uint64_t i = first; i <= last; ++i) {
      if (auto block = cache.lookup_block(BlockKeyRef{source_id_.get(), source_id_hash_, i})) {
        // A hit renews the stamp, which moves the block to the back of the eviction order.
        block->last_access.store(cache.next_stamp(), std::memory_order_relaxed);
        slots[i - first] = std::move(block);
      } else {
        ++missing;
      }
    }
    // Hits and misses count blocks, not reads: three blocks with one missing add 2 and 1.
    if (missing != count) cache.hits_.fetch_add(count - missing);
    if (missing != 0) cache.misses_.fetch_add(missing);

    const std::vector<Run> runs = missing == 0 ? std::vector<Run>() : missing_runs(slots, first, b, len_);
    // Sized before any thread starts, so each thread writes its own element without a lock and
    // nothing is reallocated.
    std::vector<std::optional<IoResult<std::vector<std::uint8_t>>>> fetched(runs.size());
    if (runs.size() == 1) {
      // A single run is fetched on the calling thread, sparing the cost of starting one.
      fetched[0] = fetch_guarded(*inner_, runs[0]);
    } else if (runs.size() > 1) {
      cache.parallel_fetches_.fetch_add(runs.size());
      const std::size_t batch = static_cast<std::size_t>(std::min<std::uint64_t>(cache.max_concurrent_fetches(), runs.size()));
      // Each batch is joined before the next starts: 5 runs with a limit of 2 go as 2, 2 and 1.
      for (std::size_t from = 0; from < runs.size(); from += batch) {
        const std::size_t to = std::min(from + batch, runs.size());
        std::vector<std::thread> threads;
        std::optional<IoError> spawn_error;
        for (std::size_t r = from; r < to; ++r) {
          try {
            threads.emplace_back([&, r] { fetched[r] = fetch_guarded(*inner_, runs[r]); });
          } catch (const std::system_error& e) {
            spawn_error = IoError::other(std::string("failed to spawn thread: ") + e.what());
            break;
          }
        }
        // The started threads are joined even after a failed spawn: they use this function's
        // locals, and destroying a joinable thread terminates the process.
        for (std::thread& t : threads) t.join();
        if (spawn_error) return io_fail(*spawn_error);
      }
    }

    for (std::size_t r = 0; r < runs.size(); ++r) {
      auto& got = *fetched[r];
      // Results are taken in run order, so the lowest failing run gives the error; runs before it
      // are already cached and stay so.
      if (!got) return io_fail(got.error());
      const std::uint64_t wanted = runs[r].end - runs[r].start;
      // store_run slices by the run's bounds, so a buffer of another size must not reach it.
      if (got->size() != wanted) {
        return io_fail(IoError(IoErrorKind::UnexpectedEof,
                               "short read from inner source: wanted " + std::to_string(wanted) + " bytes for range " +
                                   std::to_string(runs[r].start) + ".." + std::to_string(runs[r].end) + ", got " +
                                   std::to_string(got->size())));
      }
      cache.fetches_.fetch_add(1);
      cache.fetched_bytes_.fetch_add(wanted);
      store_run(cache, source_id_, runs[r], std::move(*got), slots, first);
    }

    result.reserve(end - start);
    for (std::uint64_t i = first; i <= last; ++i) {
      // Every slot is filled by now, by a lookup or by store_run.
      const std::vector<std::uint8_t>& data = *slots[i - first]->data;
      const std::uint64_t block_start = i * b;
      const std::uint64_t from = std::max(start, block_start);
      // With blocks of 4, bytes 3 to 9 are gathered as 3 to 4, 4 to 8 and 8 to 9.
      const std::uint64_t to = std::min(end, block_start + data.size());
      if (to > from) {
        const auto* begin = data.data() + (from - block_start);
        result.insert(result.end(), begin, begin + (to - from));
      }
    }
    if (result.size() != end - start) {
      return io_fail(IoError(IoErrorKind::UnexpectedEof, "cached blocks cover " + std::to_string(result.size()) +
                                                             " of the " + std::to_string(end - start) +
                                                             " bytes of range " + std::to_string(start) + ".." +
                                                             std::to_string(end)));
    }
  }

  // Empty and uncached reads get here too; without capacity prefetch_range returns at once.
  read_ahead_after(end);
  return result;
}

// On a hit the result refers to the block's shared buffer instead of a copy. A miss is not counted
// here, because read_range looks the block up again and counts it.
IoResult<OwnedBytes> CachingByteSource::read_bytes(std::uint64_t start, std::uint64_t end) const {
  ByteRangeCache& cache = *cache_;
  if (start < end && end <= len_ && cache.capacity_bytes() != 0) {
    const std::uint64_t b = cache.block_size();
    const std::uint64_t block = start / b;
    if ((end - 1) / b == block) {
      if (auto hit = cache.lookup_block(BlockKeyRef{source_id_.get(), source_id_hash_, block})) {
        const std::shared_ptr<const std::vector<std::uint8_t>>& data = hit->data;
        const std::uint64_t from = start - block * b;
        const std::uint64_t to = end - block * b;
        // A block too short for the range is left to read_range, which reports the gap.
        if (to <= data->size()) {
          hit->last_access.store(cache.next_stamp(), std::memory_order_relaxed);
          cache.hits_.fetch_add(1);
          read_ahead_after(end);
          return OwnedBytes(data, std::span<const std::uint8_t>(data->data() + from, to - from));
        }
      }
    }
  }
  auto bytes = read_range(start, end);
  if (!bytes) return io_fail(std::move(bytes.error()));
  return OwnedBytes(std::move(*bytes));
}

void CachingByteSource::read_ahead_after(std::uint64_t end) const {
  // The blocks after the read, starting at the first block boundary at or after `end`.
  const std::uint64_t w = cache_->readahead_blocks();
  if (w > 0 && end < len_) {
    const std::uint64_t b = cache_->block_size();
    // Rounds up to a block boundary: with blocks of 4, 9 becomes 12 and 8 stays 8.
    const std::uint64_t a = b * (end / b + (end % b != 0 ? 1 : 0));
    if (a < len_) {
      const std::uint64_t blocks_left = (len_ - a) / b + ((len_ - a) % b != 0 ? 1 : 0);
      // From 12 in a source of 18 bytes, 2 blocks are left: w = 1 gives 12 to 16, w = 2 or more
      // ends at 18. Comparing block counts first keeps a huge w from overflowing w * b.
      prefetch_range(a, w >= blocks_left ? len_ : a + w * b);
    }
  }
}

void CachingByteSource::prefetch(std::span<const SourceRange> ranges) const {
  // Each range takes its own place in the limit and its own thread; those beyond the limit are
  // dropped, not queued.
  for (const SourceRange& r : ranges) prefetch_range(r.start, r.end);
}

void CachingByteSource::prefetch_range(std::uint64_t start, std::uint64_t end) const {
  ByteRangeCache& cache = *cache_;
  if (cache.capacity_bytes() == 0 || start >= end || end > len_) return;
  // The place is claimed before it is checked, so two callers cannot both take the last one. With
  // a limit of 2 the third caller sees 2 and gives its claim back.
  if (cache.prefetches_in_flight_.fetch_add(1) >= cache.max_concurrent_fetches()) {
    cache.prefetches_in_flight_.fetch_sub(1);
    cache.prefetch_dropped_.fetch_add(1);
    return;
  }
  cache.prefetch_started_.fetch_add(1);
  // The task holds its own references; it may outlive this source.
  auto task = [cache_ref = cache_, source_id = source_id_, inner = inner_, len = len_, start, end] {
    ByteRangeCache& c = *cache_ref;
    const std::uint64_t b = c.block_size();
    const std::uint64_t first = start / b;
    const std::uint64_t last = (end - 1) / b;
    std::vector<SharedCachedBlock> slots(last - first + 1);
    const std::size_t id_hash = source_id_hash(*source_id);
    // These lookups just find the gaps; they renew no stamps and count no hits or misses.
    for (std::uint64_t i = first; i <= last; ++i) slots[i - first] = c.lookup_block(BlockKeyRef{source_id.get(), id_hash, i});
    for (const Run& run : missing_runs(slots, first, b, len)) {
      auto got = fetch_guarded(*inner, run);
      if (!got || got->size() != run.end - run.start) break;  // read-ahead failures are dropped
      c.fetches_.fetch_add(1);
      c.fetched_bytes_.fetch_add(got->size());
      store_run(c, source_id, run, std::move(*got), {}, first);
    }
    // Gives back the place claimed before the thread was started.
    c.prefetches_in_flight_.fetch_sub(1);
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    // The task never ran, so its place is released here and the attempt is counted as dropped
    // instead of started.
    cache.prefetches_in_flight_.fetch_sub(1);
    cache.prefetch_started_.fetch_sub(1);
    cache.prefetch_dropped_.fetch_add(1);
  }
}

}  // namespace quarrix::client
