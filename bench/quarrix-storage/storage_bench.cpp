// Storage-layer benchmarks: footer checksum throughput on the write path, and memory-mapped
// open_read with the mapping cached (hit) or not (miss).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quarrix/src/directory/footer.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/directory/ram_directory.hpp"

namespace {

using quarrix::ByteSpan;

// A sink that takes every byte and keeps none, so only buffering and the checksum are measured.
class NullWriter final : public quarrix::TerminableWriter {
 public:
  quarrix::IoResult<std::size_t> write(ByteSpan data) override { return data.size(); }
  quarrix::IoStatus flush() override { return {}; }
  quarrix::IoStatus terminate() override { return {}; }
};

void BM_FooterWriteThroughput(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> data(chunk, 0x5a);
  constexpr std::size_t kFileBytes = 64 << 20;
  for (auto _ : state) {
    quarrix::WriteHandle handle(std::make_unique<quarrix::FooterWriter>(std::make_unique<NullWriter>()));
    for (std::size_t written = 0; written < kFileBytes; written += chunk) {
      if (!handle.write_all(ByteSpan(data))) state.SkipWithError("write failed");
    }
    if (!handle.terminate()) state.SkipWithError("terminate failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(BM_FooterWriteThroughput)->Arg(512)->Arg(8192)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

struct MmapFixture {
  std::filesystem::path folder;
  std::optional<quarrix::MmapDirectory> dir;
  MmapFixture() {
    folder = std::filesystem::temp_directory_path() / ("quarrix-storage-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "seg.idx", std::ios::binary) << std::string(1 << 20, 'x');
    dir.emplace(*quarrix::MmapDirectory::open(folder));
  }
  ~MmapFixture() { std::filesystem::remove_all(folder); }
};

void BM_MmapOpenReadHit(benchmark::State& state) {
  MmapFixture fx;
  auto keep = fx.dir->open_read("seg.idx");  // keeps the mapping alive
  for (auto _ : state) {
    auto slice = fx.dir->open_read("seg.idx");
    benchmark::DoNotOptimize(slice);
  }
}
BENCHMARK(BM_MmapOpenReadHit);

void BM_MmapOpenReadMiss(benchmark::State& state) {
  MmapFixture fx;
  for (auto _ : state) {
    auto slice = fx.dir->open_read("seg.idx");  // released at once: every call maps anew
    benchmark::DoNotOptimize(slice);
  }
}
BENCHMARK(BM_MmapOpenReadMiss);

}  // namespace

BENCHMARK_MAIN();
