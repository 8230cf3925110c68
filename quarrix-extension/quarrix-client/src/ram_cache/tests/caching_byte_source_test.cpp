/*
 * Checks CachingByteSource on patterned temporary files, comparing both the bytes returned and the
 * cache's counters. The fixture's make() stacks a file source, a RecordingSource and a caching
 * source, so a read that misses the cache shows up in the recorder as the exact range fetched.
 * Each make() replaces recorder_, cache_ and path_, so later checks refer to the source made last.
 * Background read-ahead is observed by polling the counters, or held still with the recorder's
 * gate.
 */
#include "quarrix-extension/quarrix-client/src/ram_cache/caching_byte_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/local_file_source.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/tests/faulty_source.hpp"

namespace quarrix::client {
namespace {

constexpr std::uint64_t B = 4096;

// Passes reads to a real source and records the ranges asked for; reads can be held at a gate.
class RecordingSource final : public ByteSource {
 public:
  explicit RecordingSource(SharedByteSource inner) : inner_(std::move(inner)) {}
  std::string debug_text() const override { return "RecordingSource"; }
  IoResult<std::vector<std::uint8_t>> read_range(std::uint64_t start, std::uint64_t end) const override {
    // The range is recorded and the waiter counted before the gate is tested, so a test can see a
    // fetch that has begun but not finished. The lock is released before the inner read, which
    // lets parallel fetches overlap instead of queuing on this mutex.
    std::unique_lock lock(mutex_);
    ranges_.push_back({start, end});
    ++waiting_;
    // One condition variable serves two kinds of waiter, reads held at the gate and tests in
    // wait_for_waiting, so everyone is woken and each rechecks its own condition.
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
    lock.unlock();
    return inner_->read_range(start, end);
  }
  std::uint64_t len() const override { return inner_->len(); }
  void prefetch(std::span<const SourceRange>) const override {}

  std::vector<SourceRange> ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_;
  }
  // Needs no notification, since closing the gate cannot satisfy anyone's wait. Reads already past
  // the gate are not stopped.
  void close_gate() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns once at least n reads are inside the recorder. It is meant for a closed gate: with the
  // gate open, a read may come and go before the count is seen.
  void wait_for_waiting(int n) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= n; });
  }

 private:
  SharedByteSource inner_;
  // Mutable because reads are const in the ByteSource interface but still have to record and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<SourceRange> ranges_;
  mutable int waiting_ = 0;
  bool open_ = true;
};

class CachingByteSourceTest : public ::testing::Test {
 protected:
  // A file of `len` pattern bytes behind a recording source and a new cache with these settings.
  std::shared_ptr<CachingByteSource> make(std::uint64_t len, RamCacheSettings settings) {
    // A new file name for each call also gives a new source id, since the id is built from the
    // name.
    path_ = dir_ / ("data" + std::to_string(++files_));
    std::ofstream out(path_, std::ios::binary);
    // The same formula as expected_byte; the two must change together. Bytes at the same offset in
    // neighbouring blocks differ (byte 0 is 0, byte 4096 is 59), so a block served in place of its
    // neighbour is noticed.
    for (std::uint64_t i = 0; i < len; ++i) out.put(static_cast<char>((i * 7 + i / 4096) % 251));
    // Closed before the file is opened for reading, so that buffered bytes are on file and the
    // length is complete.
    out.close();
    auto file = LocalFileSource::open(path_);
    EXPECT_TRUE(file);
    recorder_ = std::make_shared<RecordingSource>(*file);
    cache_ = std::make_shared<ByteRangeCache>(settings);
    return std::make_shared<CachingByteSource>(recorder_, cache_, "s3://bucket/" + path_.filename().string());
  }
  static RamCacheSettings settings(std::uint64_t capacity, std::uint64_t readahead = 0, std::uint64_t concurrency = 50) {
    // The fields are filled by position, and the struct puts concurrency before read-ahead, the
    // reverse of this function's parameters.
    return RamCacheSettings{capacity, B, concurrency, readahead};
  }
  static std::uint8_t expected_byte(std::uint64_t i) { return static_cast<std::uint8_t>((i * 7 + i / 4096) % 251); }
  static void expect_bytes(const std::vector<std::uint8_t>& got, std::uint64_t start, std::uint64_t end) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(got.size(), end - start);
    for (std::uint64_t i = start; i < end; ++i) ASSERT_EQ(got[i - start], expected_byte(i)) << "at " << i;
  }
  // Waits until `n` fetches are counted and `blocks` blocks stored (a fetch is counted before its
  // blocks are stored).
  void wait_for_fetches(std::uint64_t n, std::uint64_t blocks = 0) {
    // Polls for about five seconds at most (1000 steps of 5 ms). The fetch count must then match
    // exactly, so an extra fetch fails too, while the block count is only a lower bound.
    for (int i = 0; i < 1000 && (cache_->counters().fetches < n || cache_->counters().block_count < blocks); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(cache_->counters().fetches, n);
    ASSERT_GE(cache_->counters().block_count, blocks);
  }

  plat::testing::TempDir dir_;
  std::filesystem::path path_;
  int files_ = 0;
  std::shared_ptr<RecordingSource> recorder_;
  std::shared_ptr<ByteRangeCache> cache_;
};

TEST_F(CachingByteSourceTest, MissThenHitCounters) {
  auto source = make(100 * 1024, settings(1 << 20));
  auto first = source->read_range(0, 10);
  ASSERT_TRUE(first);
  expect_bytes(*first, 0, 10);
  RamCacheCounters c = cache_->counters();
  EXPECT_EQ(c.misses, 1u);
  EXPECT_EQ(c.hits, 0u);
  EXPECT_EQ(c.fetches, 1u);
  // Ten bytes were asked for, but the whole 4096-byte block is fetched and kept.
  EXPECT_EQ(c.fetched_bytes, B);
  EXPECT_EQ(c.used_bytes, B);
  EXPECT_EQ(c.block_count, 1u);
  EXPECT_EQ(recorder_->ranges(), (std::vector<SourceRange>{{0, B}}));

  auto again = source->read_range(0, 10);
  ASSERT_TRUE(again);
  expect_bytes(*again, 0, 10);
  c = cache_->counters();
  EXPECT_EQ(c.hits, 1u);
  EXPECT_EQ(c.fetches, 1u);
  // One hit out of two block lookups.
  EXPECT_EQ(c.hit_ratio(), 0.5);
  EXPECT_EQ(recorder_->ranges().size(), 1u);
  EXPECT_NE(source->debug_text().find("ByteRangeCache { capacity_bytes: 1048576, block_size: 4096"), std::string::npos);
}

// With block 4 cached, a read over blocks 3 to 5 finds one hit and two misses. The missing blocks
// are not adjacent, so they form two runs and two requests. The totals include the first read: 1 +
// 2 fetches and 1 + 2 misses. A concurrency of 1 must give the same bytes and counts as 50.
TEST_F(CachingByteSourceTest, GapsAroundACachedBlockAreFetchedAsParallelRuns) {
  for (std::uint64_t concurrency : {50u, 1u}) {
    SCOPED_TRACE(concurrency);
    auto source = make(100 * 1024, settings(1 << 20, 0, concurrency));
    ASSERT_TRUE(source->read_range(4 * B + 1, 4 * B + 2));
    auto read = source->read_range(3 * B + 5, 6 * B - 5);
    ASSERT_TRUE(read);
    expect_bytes(*read, 3 * B + 5, 6 * B - 5);
    const RamCacheCounters c = cache_->counters();
    EXPECT_EQ(c.parallel_fetches, 2u);
    EXPECT_EQ(c.fetches, 3u);
    EXPECT_EQ(c.hits, 1u);
    EXPECT_EQ(c.misses, 3u);
    auto ranges = recorder_->ranges();
    // The two runs may reach the recorder in either order, so they are sorted; the first entry
    // belongs to the earlier read and stays in place.
    std::sort(ranges.begin() + 1, ranges.end(), [](auto& a, auto& b) { return a.start < b.start; });
    EXPECT_EQ(ranges, (std::vector<SourceRange>{{4 * B, 5 * B}, {3 * B, 4 * B}, {5 * B, 6 * B}}));
  }
}

TEST_F(CachingByteSourceTest, ShortLastBlockAndRangeChecks) {
  auto source = make(10000, settings(1 << 20));
  auto tail = source->read_range(9000, 10000);
  ASSERT_TRUE(tail);
  expect_bytes(*tail, 9000, 10000);
  // The last block holds only what the source has left: 10000 - 8192 = 1808 bytes.
  EXPECT_EQ(cache_->counters().used_bytes, 1808u);
  EXPECT_EQ(recorder_->ranges(), (std::vector<SourceRange>{{8192, 10000}}));

  auto reversed = source->read_range(10, 5);
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(reversed.error().message(), "invalid range 10..5 (start > end)");
  auto past = source->read_range(0, 10001);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(past.error().message(), "range 0..10001 exceeds source length 10000");
  auto empty = source->read_range(7, 7);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The two refused reads and the empty one reached neither the inner source nor the miss counter,
  // so both still show the first read alone.
  EXPECT_EQ(recorder_->ranges().size(), 1u);
  EXPECT_EQ(cache_->counters().misses, 1u);
}

TEST_F(CachingByteSourceTest, SharedBytesAreViewsOfCachedBlocks) {
  auto source = make(10000, settings(1 << 20));
  const auto as_vector = [](const OwnedBytes& b) { return std::vector<std::uint8_t>(b.data(), b.data() + b.len()); };
  auto miss = source->read_bytes(100, 200);
  ASSERT_TRUE(miss);
  expect_bytes(as_vector(*miss), 100, 200);
  auto hit = source->read_bytes(300, 400);
  auto again = source->read_bytes(500, 600);
  ASSERT_TRUE(hit && again);
  expect_bytes(as_vector(*hit), 300, 400);
  // 500 - 300 = 200: the distance holds only if neither view was copied to a buffer of its own.
  EXPECT_EQ(again->data() - hit->data(), 200);  // both point into the one cached block
  RamCacheCounters c = cache_->counters();
  EXPECT_EQ(c.misses, 1u);
  EXPECT_EQ(c.hits, 2u);
  EXPECT_EQ(c.fetches, 1u);

  // Across blocks, into the short last block, and the range checks of read_range.
  for (const auto& [start, end] : {std::pair<std::uint64_t, std::uint64_t>{4000, 5000}, {9000, 10000}, {7, 7}}) {
    auto got = source->read_bytes(start, end);
    ASSERT_TRUE(got);
    expect_bytes(as_vector(*got), start, end);
  }
  EXPECT_EQ(source->read_bytes(10, 5).error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(source->read_bytes(9990, 10001).error().message(), "range 9990..10001 exceeds source length 10000");
}

// The recorded range is the caller's own 100..5000, not widened to block boundaries, and neither
// the read-ahead setting of 2 nor an explicit prefetch starts anything.
TEST_F(CachingByteSourceTest, CapacityZeroReadsStraightThrough) {
  auto source = make(40000, settings(0, 2));
  auto read = source->read_range(100, 5000);
  ASSERT_TRUE(read);
  expect_bytes(*read, 100, 5000);
  source->prefetch_range(0, 8192);
  const RamCacheCounters c = cache_->counters();
  EXPECT_FALSE(c.enabled());
  EXPECT_EQ(c.misses + c.hits + c.fetches + c.prefetch_started + c.used_bytes, 0u);
  EXPECT_EQ(recorder_->ranges(), (std::vector<SourceRange>{{100, 5000}}));
}

TEST_F(CachingByteSourceTest, ReadAheadStartsAtTheBlockBoundaryAtOrAfterTheEnd) {
  struct Case {
    std::uint64_t end;
    SourceRange ahead;
  };
  // An end of 5000 is rounded up to 8192, while 8192 is already a boundary and stays. The end
  // 36865 rounds up to 40960, where a two-block window would reach 49152 but is cut at the
  // source's length, 41000.
  for (const Case& c : {Case{5000, {8192, 16384}}, Case{8192, {8192, 16384}}, Case{4096 * 9 + 1, {40960, 41000}}}) {
    SCOPED_TRACE(c.end);
    auto source = make(41000, settings(1 << 20, 2));
    ASSERT_TRUE(source->read_range(c.end - 1, c.end));
    // Two fetches: the read's own block and the run ahead, whose size in blocks is rounded up. For
    // 40960..41000 that is one block, so two must be stored.
    ASSERT_NO_FATAL_FAILURE(wait_for_fetches(2, 1 + (c.ahead.end - c.ahead.start + B - 1) / B));
    EXPECT_EQ(recorder_->ranges().back(), c.ahead);
    // Checked before the next read, because that read can start a read-ahead of its own.
    EXPECT_EQ(cache_->counters().prefetch_started, 1u);
    // The blocks read ahead are now hits.
    ASSERT_TRUE(source->read_range(c.ahead.start, c.ahead.end));
    EXPECT_EQ(cache_->counters().hits, (c.ahead.end - c.ahead.start + B - 1) / B);
  }
  // A window larger than the rest of the source ends at the source's end.
  auto wide = make(41000, settings(1 << 20, UINT64_MAX));
  ASSERT_TRUE(wide->read_range(0, 1));
  // 41000 bytes make 11 blocks: block 0 from the read and the other ten fetched as a single run.
  ASSERT_NO_FATAL_FAILURE(wait_for_fetches(2, 11));
  EXPECT_EQ(recorder_->ranges().back(), (SourceRange{4096, 41000}));
  // A read that ends at the source's end reads nothing ahead.
  auto source = make(41000, settings(1 << 20, 2));
  ASSERT_TRUE(source->read_range(40000, 41000));
  EXPECT_EQ(cache_->counters().prefetch_started, 0u);
}

// The budget holds three blocks. Reading block 0 again leaves block 1 as the oldest, so storing
// block 3 pushes out block 1 alone.
TEST_F(CachingByteSourceTest, EvictsTheLeastRecentlyUsedBlocks) {
  auto source = make(100 * 1024, settings(3 * B));
  for (std::uint64_t block : {0u, 1u, 2u}) ASSERT_TRUE(source->read_range(block * B, block * B + 1));
  ASSERT_TRUE(source->read_range(0, 1));  // block 0 is now more recent than 1 and 2
  ASSERT_TRUE(source->read_range(3 * B, 3 * B + 1));
  // A separate string with equal text, so these lookups also show that keys match by the content
  // of the id and not by its pointer.
  const auto id = std::make_shared<const std::string>("s3://bucket/" + path_.filename().string());
  EXPECT_TRUE(cache_->lookup_block(BlockKey{id, 0}));
  EXPECT_FALSE(cache_->lookup_block(BlockKey{id, 1}));
  EXPECT_TRUE(cache_->lookup_block(BlockKey{id, 2}));
  EXPECT_TRUE(cache_->lookup_block(BlockKey{id, 3}));
  RamCacheCounters c = cache_->counters();
  EXPECT_EQ(c.evictions, 1u);
  EXPECT_EQ(c.used_bytes, 3 * B);
  EXPECT_EQ(c.block_count, 3u);

  // A block larger than the whole budget is served but leaves the cache empty behind it.
  auto tiny = make(100 * 1024, settings(100));
  auto read = tiny->read_range(0, 10);
  ASSERT_TRUE(read);
  expect_bytes(*read, 0, 10);
  EXPECT_EQ(cache_->counters().used_bytes, 0u);
  // The oversized block counts as evicted; the count starts from zero because make() built a new
  // cache.
  EXPECT_EQ(cache_->counters().evictions, 1u);
}

TEST_F(CachingByteSourceTest, ReadAheadBeyondTheLimitIsDropped) {
  auto source = make(100 * 1024, settings(1 << 20, 0, 1));
  // Keeps the first task in flight for as long as the test needs; otherwise it could finish and
  // free its place before the later requests arrive.
  recorder_->close_gate();
  source->prefetch_range(0, B);
  recorder_->wait_for_waiting(1);  // the one allowed task is now fetching
  source->prefetch_range(B, 2 * B);
  const SourceRange both[] = {{2 * B, 3 * B}, {3 * B, 4 * B}};
  source->prefetch(both);
  RamCacheCounters c = cache_->counters();
  EXPECT_EQ(c.prefetch_started, 1u);
  // One drop from prefetch_range and two from prefetch, which makes a separate request for each
  // range.
  EXPECT_EQ(c.prefetch_dropped, 3u);
  // Must come before the wait below, as the held fetch cannot finish while the gate is closed.
  recorder_->open_gate();
  ASSERT_NO_FATAL_FAILURE(wait_for_fetches(1, 1));
  // Read-ahead neither hits nor misses.
  EXPECT_EQ(cache_->counters().hits + cache_->counters().misses, 0u);
}

// A failed fetch must leave no trace in the cache: no block is stored and no fetch counted,
// whether the inner source returned too few bytes or an error.
TEST_F(CachingByteSourceTest, InnerFaultsEndTheRead) {
  using testing::FaultySource;
  for (auto fault : {FaultySource::Fault::ShortBuffer, FaultySource::Fault::ReadError}) {
    auto cache = std::make_shared<ByteRangeCache>(settings(1 << 20));
    CachingByteSource source(std::make_shared<FaultySource>(10000, fault), cache, "faulty");
    auto read = source.read_range(5000, 9000);
    ASSERT_FALSE(read);
    if (fault == FaultySource::Fault::ShortBuffer) {
      EXPECT_EQ(read.error().kind(), IoErrorKind::UnexpectedEof);
      // Bytes 5000..9000 touch blocks 1 and 2, so the request runs from 4096 to the source's end
      // at 10000, which is 5904 bytes; the faulty source gives one less.
      EXPECT_EQ(read.error().message(), "short read from inner source: wanted 5904 bytes for range 4096..10000, got 5903");
    } else {
      EXPECT_EQ(read.error().message(), "connection reset");
    }
    EXPECT_EQ(cache->counters().block_count, 0u);
    EXPECT_EQ(cache->counters().fetches, 0u);
  }
}

// Both sources share one id and one cache. For a length of 12000 the last block should hold 12000
// - 8192 = 3808 bytes, but the cached one has 1808. The read has to fail rather than fill up the
// difference.
TEST_F(CachingByteSourceTest, ABlockCachedForAShorterSourceOfTheSameIdIsNotPaddedWithZeros) {
  auto shorter = make(10000, settings(1 << 20));
  ASSERT_TRUE(shorter->read_range(9000, 10000));  // caches the 1808-byte last block
  std::filesystem::resize_file(path_, 12000);
  auto longer_file = LocalFileSource::open(path_);
  ASSERT_TRUE(longer_file);
  CachingByteSource longer(*longer_file, cache_, "s3://bucket/" + path_.filename().string());
  auto read = longer.read_range(9000, 12000);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), IoErrorKind::UnexpectedEof);
}

// Sixteen threads compare random reads with the file itself while blocks are evicted and read
// ahead around them. The file has 76 blocks and the cache room for 16.
TEST_F(CachingByteSourceTest, ConcurrentRandomReadsMatchPread) {
  const std::uint64_t len = 300 * 1024 + 123;
  auto source = make(len, settings(16 * B, 1, 4));  // far smaller than the file: constant eviction
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      // Seeded by thread number, so each thread asks for the same ranges on every run; only the
      // interleaving varies.
      std::mt19937_64 rng(t);
      for (int i = 0; i < 300; ++i) {
        const std::uint64_t start = rng() % len;
        // Lengths run from 0 to 20479 bytes, cut at the end of the file, so empty reads and reads
        // over several blocks both occur.
        const std::uint64_t end = std::min(len, start + rng() % (5 * B));
        // Copies and views of blocks, some of them evicted while still held.
        IoResult<std::vector<std::uint8_t>> got = source->read_range(start, end);
        if (i % 2 == 1) {
          auto view = source->read_bytes(start, end);
          if (view) got = std::vector<std::uint8_t>(view->data(), view->data() + view->len());
          else got = io_fail(view.error());
        }
        std::vector<std::uint8_t> want(end - start);
        // pread takes its own offset and moves no shared position, so all threads can use one
        // descriptor.
        if (!want.empty() && ::pread(fd, want.data(), want.size(), static_cast<off_t>(start)) != static_cast<ssize_t>(want.size())) {
          ++mismatches;
        }
        if (!got || *got != want) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  ::close(fd);
  EXPECT_EQ(mismatches.load(), 0);
  const RamCacheCounters c = cache_->counters();
  // Shows that the run really went through both eviction and cached blocks.
  EXPECT_GT(c.evictions, 0u);
  EXPECT_GT(c.hits, 0u);
}

}  // namespace
}  // namespace quarrix::client
