// The RAM block cache against plain copies and positional reads of one 64 MiB local file, and with a
// source that adds 10 ms per request as a stand-in for object storage.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "quarrix-extension/quarrix-client/src/byte_source/local_file_source.hpp"
#include "quarrix-extension/quarrix-client/src/ram_cache/caching_byte_source.hpp"

namespace qc = quarrix::client;

namespace {

constexpr std::uint64_t kFileSize = 64ULL << 20;
constexpr std::uint64_t kMiB = 1 << 20;

const std::filesystem::path& data_file() {
  // Never destroyed: the exit handler that removes the file runs after static objects are gone.
  static const std::filesystem::path* const path = [] {
    auto* p = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("ram_cache_bench_" + std::to_string(::getpid()) + ".bin"));
    std::ofstream out(*p, std::ios::binary);
    std::vector<char> chunk(kMiB);
    std::mt19937 rng(1);
    for (std::uint64_t i = 0; i < kFileSize / kMiB; ++i) {
      for (auto& c : chunk) c = static_cast<char>(rng());
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    std::atexit([] { std::filesystem::remove(data_file()); });
    return p;
  }();
  return *path;
}

qc::SharedByteSource local_source() { return *qc::LocalFileSource::open(data_file()); }

// Adds a fixed delay to every request of the inner source.
class DelayedSource final : public qc::ByteSource {
 public:
  explicit DelayedSource(qc::SharedByteSource inner) : inner_(std::move(inner)) {}
  std::string debug_text() const override { return "DelayedSource"; }
  quarrix::IoResult<std::vector<std::uint8_t>> read_range(std::uint64_t s, std::uint64_t e) const override {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return inner_->read_range(s, e);
  }
  std::uint64_t len() const override { return inner_->len(); }
  void prefetch(std::span<const qc::SourceRange>) const override {}

 private:
  qc::SharedByteSource inner_;
};

std::shared_ptr<qc::CachingByteSource> caching(qc::SharedByteSource inner, std::uint64_t block) {
  auto cache = std::make_shared<qc::ByteRangeCache>(qc::RamCacheSettings{1ULL << 30, block, 50, 0});
  return std::make_shared<qc::CachingByteSource>(std::move(inner), std::move(cache), "bench");
}

void BM_Memcpy1MiB(benchmark::State& state) {
  std::vector<std::uint8_t> src(kFileSize, 1), dst(kMiB);
  std::uint64_t pos = 0;
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data() + pos, kMiB);
    benchmark::DoNotOptimize(dst.data());
    pos = (pos + kMiB) % kFileSize;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Memcpy1MiB);

void BM_Pread1MiB(benchmark::State& state) {
  const int fd = ::open(data_file().c_str(), O_RDONLY);
  std::vector<std::uint8_t> dst(kMiB);
  std::uint64_t pos = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::pread(fd, dst.data(), kMiB, static_cast<off_t>(pos)));
    pos = (pos + kMiB) % kFileSize;
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Pread1MiB);

// The local source alone, 4 MiB per read: a fresh buffer each time.
void BM_LocalSource4MiB(benchmark::State& state) {
  auto source = local_source();
  std::uint64_t pos = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(source->read_range(pos, pos + 4 * kMiB));
    pos = (pos + 4 * kMiB) % kFileSize;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4 * kMiB));
}
BENCHMARK(BM_LocalSource4MiB);

// Sequential 1 MiB reads; cold: a new cache for every pass over the file.
void BM_Cached1MiB(benchmark::State& state) {
  const bool warm = state.range(0) == 1;
  const bool shared = state.range(1) == 1;  // read_bytes (views of blocks) instead of read_range (copies)
  auto cache = std::make_shared<qc::ByteRangeCache>(qc::RamCacheSettings{1ULL << 30, 4 * kMiB, 50, 0});
  auto source = std::make_shared<qc::CachingByteSource>(local_source(), cache, "bench");
  if (warm) {
    for (std::uint64_t pos = 0; pos < kFileSize; pos += kMiB) (void)source->read_range(pos, pos + kMiB);
  }
  std::uint64_t pos = 0;
  std::uint64_t fetches = 0, blocks = 0;
  for (auto _ : state) {
    if (shared) {
      benchmark::DoNotOptimize(source->read_bytes(pos, pos + kMiB));
    } else {
      benchmark::DoNotOptimize(source->read_range(pos, pos + kMiB));
    }
    pos += kMiB;
    if (pos == kFileSize) {
      pos = 0;
      if (!warm) {
        state.PauseTiming();
        fetches += cache->counters().fetches;
        blocks += kFileSize / (4 * kMiB);
        cache = std::make_shared<qc::ByteRangeCache>(qc::RamCacheSettings{1ULL << 30, 4 * kMiB, 50, 0});
        source = std::make_shared<qc::CachingByteSource>(local_source(), cache, "bench");
        state.ResumeTiming();
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
  // Cold passes: inner requests per block (1 when every block is fetched once).
  if (blocks != 0) state.counters["fetches_per_block"] = static_cast<double>(fetches) / static_cast<double>(blocks);
}
BENCHMARK(BM_Cached1MiB)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"warm", "shared"});

// Random 4 KiB copies into a fresh buffer out of the first `region` KiB of a 64 MiB array: the floor
// under a warm cached read, which returns a new buffer too. Over 64 MiB the copy comes from main memory.
void BM_MemcpyRandom4KiB(benchmark::State& state) {
  const std::uint64_t region = static_cast<std::uint64_t>(state.range(0)) << 10;
  static const std::vector<std::uint8_t> src(kFileSize, 1);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    const std::uint64_t start = rng() % (region - 4096);
    std::vector<std::uint8_t> out;
    out.reserve(4096);
    out.insert(out.end(), src.data() + start, src.data() + start + 4096);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemcpyRandom4KiB)->Arg(256)->Arg(kFileSize >> 10)->ArgName("region_kib");

// Random 4 KiB reads from a warm cache (4 MiB blocks) within the first `region` KiB of the file, shared
// by all benchmark threads. The 256 KiB region stays in the processor's caches and shows the cache's
// own cost; the whole file shows reads from main memory.
void BM_CachedRandom4KiBWarm(benchmark::State& state) {
  static std::shared_ptr<qc::CachingByteSource> source;
  const std::uint64_t region = static_cast<std::uint64_t>(state.range(0)) << 10;
  if (state.thread_index() == 0) {
    source = caching(local_source(), 4 * kMiB);
    for (std::uint64_t pos = 0; pos < kFileSize; pos += 4 * kMiB) (void)source->read_range(pos, pos + 4 * kMiB);
  }
  std::mt19937_64 rng(state.thread_index());
  for (auto _ : state) {
    const std::uint64_t start = rng() % (region - 4096);
    benchmark::DoNotOptimize(source->read_range(start, start + 4096));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedRandom4KiBWarm)
    ->Arg(256)
    ->Arg(kFileSize >> 10)
    ->ArgName("region_kib")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// One read over 16 blocks of which every other one is cached: 8 gaps behind a 10 ms source.
void BM_DelayedReadWithEightGaps(benchmark::State& state) {
  constexpr std::uint64_t B = 64 * 1024;
  for (auto _ : state) {
    state.PauseTiming();
    auto source = caching(std::make_shared<DelayedSource>(local_source()), B);
    for (std::uint64_t i = 0; i < 16; i += 2) (void)source->read_range(i * B, i * B + 1);
    state.ResumeTiming();
    benchmark::DoNotOptimize(source->read_range(0, 16 * B));
  }
}
BENCHMARK(BM_DelayedReadWithEightGaps)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
