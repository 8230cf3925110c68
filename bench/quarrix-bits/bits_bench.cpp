// Bit packing (random access, range filter scalar vs AVX2, 128-value blocks), the indexing arena's
// hash map, and sorted-string table lookups. memcpy of the same bytes is the byte-moving anchor.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quarrix/bitpacker/bitpacker.hpp"
#include "quarrix/bitpacker/block128.hpp"
#include "quarrix/bitpacker/filter_vec.hpp"
#include "quarrix/sstable/sstable_dictionary.hpp"
#include "quarrix/sstable/sstable_writer.hpp"
#include "quarrix/stacker/arena_hash_map.hpp"

namespace {

using namespace quarrix;

constexpr std::uint32_t kValues = 1 << 16;

struct Packed {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint64_t> values;
};

// Seeding with the width gives a benchmark the same numbers on every run, while different widths
// get different sequences.
Packed packed(std::uint8_t width) {
  std::mt19937_64 rng(width);
  Packed p;
  // Shifting a 64-bit value by 64 is undefined, so full width has its own case; a width of 7 gives
  // the mask 127.
  const std::uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
  bitpacker::BitpackedWriter writer;
  for (std::uint32_t i = 0; i < kValues; ++i) {
    p.values.push_back(rng() & mask);
    writer.write(p.values.back(), width, p.bytes);
  }
  writer.flush(p.bytes);
  return p;
}

void BM_BitpackedGet(benchmark::State& state) {
  const auto width = static_cast<std::uint8_t>(state.range(0));
  const Packed p = packed(width);
  const bitpacker::BitpackedReader reader(width);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    // Summing the values gives every read a use, so the loop can't be optimized away.
    for (std::uint32_t i = 0; i < kValues; ++i) sum += reader.get(i, p.bytes);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_BitpackedGet)->Arg(1)->Arg(7)->Arg(16)->Arg(23)->Arg(32)->Arg(47)->Arg(64);

// Range filter over all positions, about a quarter of the values matching.
void BM_FilterRange(benchmark::State& state) {
  const auto width = static_cast<std::uint8_t>(state.range(0));
  const Packed p = packed(width);
  const bitpacker::BitpackedReader reader(width);
  // For 7 bits, 127 / 4 sets the bound at 31. For 1 bit it rounds down to 0, which about half of
  // the values equal, so that case keeps more than the wider ones.
  const std::uint64_t max = reader.mask() / 4;
  std::vector<std::uint32_t> out;
  for (auto _ : state) {
    reader.filter_range(0, max, 0, kValues, p.bytes, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_FilterRange)->Arg(1)->Arg(7)->Arg(16)->Arg(23)->Arg(32)->Arg(47);

// The in-place filter step alone: scalar (0) against AVX2 (1).
void BM_FilterVec(benchmark::State& state) {
  // The AVX2 path must not run on a processor without those instructions, so the benchmark ends
  // here, before its timing loop.
  if (state.range(0) == 1 && !bitpacker::cpu_has_avx2()) {
    state.SkipWithError("no AVX2");
    return;
  }
  std::mt19937 rng(1);
  std::vector<std::uint32_t> values(kValues);
  for (auto& v : values) v = rng();
  std::vector<std::uint32_t> work(kValues);
  for (auto _ : state) {
    // The filter overwrites its input, so each round needs a new copy. That copy is part of the
    // measured time; BM_MemcpyAnchor times the same 262,144 bytes alone, to show how much of the
    // result it accounts for.
    std::memcpy(work.data(), values.data(), kValues * 4);
    // The values are uniform over 32 bits and the upper bound is a quarter of that range, so about
    // one in four is kept.
    const std::size_t kept = state.range(0) == 0
                                 ? bitpacker::filter_vec_scalar(work.data(), kValues, 0, 0, 0x3FFFFFFF)
                                 : bitpacker::filter_vec_avx2(work.data(), kValues, 0, 0, 0x3FFFFFFF);
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_FilterVec)->Arg(0)->Arg(1);

void BM_MemcpyAnchor(benchmark::State& state) {
  std::vector<std::uint32_t> values(kValues, 7), work(kValues);
  for (auto _ : state) {
    std::memcpy(work.data(), values.data(), kValues * 4);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(state.iterations() * kValues * 4);
}
BENCHMARK(BM_MemcpyAnchor);

// One round packs and unpacks the same block, so the rate covers both directions together.
void BM_Block128(benchmark::State& state) {
  const auto width = static_cast<std::uint8_t>(state.range(0));
  std::uint32_t values[128], decoded[128];
  std::mt19937 rng(2);
  // Width 32 is handled apart because shifting a 32-bit one by 32 is undefined.
  for (auto& v : values) v = rng() & (width == 32 ? ~0u : (1u << width) - 1);
  std::vector<std::uint8_t> block;
  for (auto _ : state) {
    block.clear();
    bitpacker::pack128(values, width, block);
    benchmark::DoNotOptimize(bitpacker::unpack128(block, width, decoded));
    benchmark::DoNotOptimize(decoded[127]);
  }
  state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_Block128)->Arg(3)->Arg(8)->Arg(17)->Arg(32);

std::vector<std::string> keys(std::size_t n) {
  std::vector<std::string> out;
  // Numbers start at 1000000 and step by 13, so they keep seven digits for up to 692,308 keys.
  // Within that limit the text order equals the numeric order, and the keys come out sorted and
  // distinct, as the table writer needs.
  for (std::size_t i = 0; i < n; ++i) out.push_back("term/" + std::to_string(1000000 + i * 13));
  return out;
}

void BM_ArenaInsert(benchmark::State& state) {
  const auto all = keys(100000);
  for (auto _ : state) {
    // Each round starts with a new map sized for 1024, far below the 100,000 keys, so the cost of
    // growing is measured too.
    auto map = stacker::StandaloneArenaHashMap::with_capacity(1024);
    for (const auto& k : all) {
      auto r = map.update_or_insert<std::uint32_t>(
          {reinterpret_cast<const std::uint8_t*>(k.data()), k.size()},
          [](std::optional<std::uint32_t> v) { return v.value_or(0) + 1; });
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * all.size());
}
BENCHMARK(BM_ArenaInsert)->Unit(benchmark::kMillisecond);

std::shared_ptr<const sstable::SSTableDictionary> table(const std::vector<std::string>& all) {
  // The buffer outlives the call, but the next call clears and refills it, so each benchmark
  // builds its own dictionary and uses none from an earlier call.
  static std::vector<std::uint8_t> bytes;
  bytes.clear();
  sstable::VecSink sink(bytes);
  sstable::SSTableWriter writer(sink);
  for (const auto& k : all) (void)writer.insert(k);
  (void)writer.finish();
  return *sstable::SSTableDictionary::open(FileSlice(OwnedBytes(bytes)));
}

void BM_SSTableTermOrd(benchmark::State& state) {
  const auto all = keys(200000);
  const auto dict = table(all);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dict->term_ord(all[i]));
    // 7919 shares no factor with 200,000, so the walk visits every key once before it repeats. Its
    // long jumps keep successive lookups apart: after index 197,975 comes 5,894.
    i = (i + 7919) % all.size();
  }
}
BENCHMARK(BM_SSTableTermOrd);

void BM_SSTableOrdToTerm(benchmark::State& state) {
  const auto all = keys(200000);
  const auto dict = table(all);
  std::vector<std::uint8_t> out;
  std::uint64_t ord = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dict->ord_to_term(ord, out));
    ord = (ord + 7919) % all.size();
  }
}
BENCHMARK(BM_SSTableOrdToTerm);

}  // namespace

BENCHMARK_MAIN();
