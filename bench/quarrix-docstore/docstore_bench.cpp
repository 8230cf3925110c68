// Document-store benchmarks: writer throughput inline and on the compressor thread, document fetch by
// id (cache hit, miss, sequential, random), and LZ4 block decoding.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/schema/value_codec.hpp"
#include "quarrix/src/store/lz4_block.hpp"
#include "quarrix/src/store/store_reader.hpp"
#include "quarrix/src/store/store_writer.hpp"

namespace {

using namespace quarrix;

// Discards the bytes but reports each write as complete, so the writer benchmark measures the
// store's own work and not that of a device.
class NullWriter final : public TerminableWriter {
 public:
  IoResult<std::size_t> write(ByteSpan data) override { return data.size(); }
  IoStatus flush() override { return {}; }
  IoStatus terminate() override { return {}; }
};

// Documents shaped like session records: a few text fields, a number, a date and a small object.
std::vector<std::vector<std::uint8_t>> make_documents(std::size_t n) {
  // A fixed seed makes the documents the same on every run, so results can be compared.
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"tool",  "call",  "session", "assistant", "read",   "file",
                                          "error", "retry", "result",  "context",   "commit", "branch"};
  std::vector<std::vector<std::uint8_t>> docs;
  docs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string text;
    // Between 20 and 79 words per text.
    const std::size_t len = 20 + rng() % 60;
    for (std::size_t k = 0; k < len; ++k) text += words[rng() % words.size()] + ' ';
    // The session text changes every 50 documents, so neighbours share it as records of one
    // session would, while the number and date grow with each document.
    DocumentFields fields = {
        {0, OwnedValue("session-" + std::to_string(i / 50))},
        {1, OwnedValue(text)},
        {2, OwnedValue(static_cast<std::uint64_t>(i))},
        {3, OwnedValue(DateTime{1700000000000000000LL + static_cast<std::int64_t>(i) * 1000000})},
        {4, OwnedValue(OwnedObject{{"model", OwnedValue("m")}, {"tokens", OwnedValue(std::int64_t(rng() % 4000))}})},
    };
    std::vector<std::uint8_t> bytes;
    (void)encode_document(bytes, fields);
    docs.push_back(std::move(bytes));
  }
  return docs;
}

// Built on the first call and shared by the benchmarks. They call it ahead of their timed loops,
// so making the documents is not measured.
const std::vector<std::vector<std::uint8_t>>& documents() {
  static const auto docs = make_documents(20000);
  return docs;
}

void BM_StoreWriter(benchmark::State& state) {
  const bool thread = state.range(0) != 0;
  const auto& docs = documents();
  for (auto _ : state) {
    StoreWriter writer(WriteHandle(std::make_unique<NullWriter>()), Compressor::Lz4, 16384, thread);
    for (const auto& d : docs) {
      if (!writer.store(d)) state.SkipWithError("store failed");
    }
    // Closing is inside the timed loop, so work the writer has put off until then counts towards
    // the throughput.
    if (!writer.close()) state.SkipWithError("close failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * docs.size()));
}
// Wall-clock time is needed for a fair comparison: the library's default CPU time covers the main
// thread and would miss work done on the compressor thread.
BENCHMARK(BM_StoreWriter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writes the documents once and hands out the same stored file afterwards. The directory is gone
// when the lambda returns, so the slice has to keep its bytes alive by itself.
FileSlice stored_body() {
  static const FileSlice body = [] {
    RamDirectory dir;
    auto handle = dir.open_write("bench.store");
    StoreWriter writer(std::move(*handle), Compressor::Lz4, 16384, false);
    for (const auto& d : documents()) (void)writer.store(d);
    (void)writer.close();
    return *dir.open_read("bench.store");
  }();
  return body;
}

void BM_FetchDocument(benchmark::State& state) {
  // Mode 0 reads one document over and over, 2 walks the ids in order, and 1 and 3 draw random
  // ids. Modes 1 and 3 share the seed and so the id sequence; they differ only in the cache
  // argument, 0 against 100.
  const int mode = static_cast<int>(state.range(0));
  auto reader = StoreReader::open(stored_body(), mode == 1 ? 0 : 100);
  if (!reader) {
    state.SkipWithError("open failed");
    return;
  }
  const auto n = static_cast<std::uint32_t>(documents().size());
  std::mt19937 rng(11);
  std::uint32_t next = 0;
  for (auto _ : state) {
    std::uint32_t doc = 0;
    switch (mode) {
      case 0: doc = 5; break;
      case 1: doc = rng() % n; break;
      case 2: doc = next++ % n; break;
      default: doc = rng() % n; break;
    }
    auto bytes = reader->get_document_bytes(doc);
    benchmark::DoNotOptimize(bytes);
  }
  const CacheStats stats = reader->cache_stats();
  // Guards the division when no lookup was counted; otherwise 3 hits and 1 miss give 0.75.
  state.counters["hit_ratio"] = stats.hits + stats.misses == 0
                                    ? 0.0
                                    : static_cast<double>(stats.hits) / static_cast<double>(stats.hits + stats.misses);
}
BENCHMARK(BM_FetchDocument)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

void BM_Lz4BlockDecode(benchmark::State& state) {
  std::vector<std::uint8_t> block;
  for (const auto& d : documents()) {
    // Stops before the document that would pass 16384 bytes, the block size argument given to the
    // store writers above, so the block holds whole documents: at 16000 bytes a next one of 500 is
    // left out.
    if (block.size() + d.size() > 16384) break;
    block.insert(block.end(), d.begin(), d.end());
  }
  std::vector<std::uint8_t> stored;
  (void)lz4_compress_block(block, stored);
  for (auto _ : state) {
    auto out = lz4_decompress_block(stored);
    benchmark::DoNotOptimize(out);
  }
  // Counts decoded bytes, not compressed ones, so the rate is that of the output.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_Lz4BlockDecode);

}  // namespace

BENCHMARK_MAIN();
