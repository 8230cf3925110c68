// Term dictionary lookups over a million keys and 128-document postings block decoding.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "quarrix/src/postings/block_segment_postings.hpp"
#include "quarrix/src/postings/postings_serializer.hpp"
#include "quarrix/src/termdict/term_dictionary.hpp"

namespace {

using namespace quarrix;

// Times term dictionary lookups by key and by ordinal, and the decoding of postings in blocks. The
// three lookup benchmarks share one dictionary that dict() builds on first use, together with its
// keys in shuffled order. The decoding benchmark leaves it aside and serializes a posting list of
// its own before its timed loop.
constexpr std::uint64_t kTerms = 1'000'000;

std::string key_of(std::uint64_t i) {
  char buf[32];
  // The multiplier is odd, so modulo 2^32 no two indexes below 2^32 give the same key. Index 0
  // gives "term00000000" and index 1 gives "term9e3779b1". The fixed width keeps byte order equal
  // to numeric order.
  std::snprintf(buf, sizeof buf, "term%08llx", static_cast<unsigned long long>(i * 2654435761ULL % (1ULL << 32)));
  return buf;
}

struct Dict {
  std::vector<std::string> keys;
  TermDictionary dict;
};

// Call this before the timed loop: the first call does the whole build, and later calls return the
// same object.
const Dict& dict() {
  static const Dict d = [] {
    std::vector<std::string> keys;
    for (std::uint64_t i = 0; i < kTerms; ++i) keys.push_back(key_of(i));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    auto builder = TermDictionaryBuilder::create();
    std::uint64_t p = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Lengths cycle through 3 to 52 and the ranges touch: the first term gets 0 to 3, the second
      // 3 to 7.
      const std::uint64_t len = 3 + i % 50;
      TermInfo info{static_cast<std::uint32_t>(1 + i % 90), {p, p + len}, {0, 0}};
      p += len;
      (void)builder->insert({reinterpret_cast<const std::uint8_t*>(keys[i].data()), keys[i].size()}, info);
    }
    auto bytes = std::move(*builder).finish();
    auto opened = TermDictionary::open(FileSlice(OwnedBytes(std::move(*bytes))));
    // Shuffled only after the sorted inserts, so lookups don't follow dictionary order. The fixed
    // seed repeats the same order in each run.
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
    return Dict{std::move(keys), std::move(*opened)};
  }();
  return d;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void BM_TermOrd(benchmark::State& state) {
  const Dict& d = dict();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.dict.term_ord(bytes_of(d.keys[i])));
    if (++i == d.keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TermOrd);

void BM_TermGet(benchmark::State& state) {
  const Dict& d = dict();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.dict.get(bytes_of(d.keys[i])));
    if (++i == d.keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TermGet);

void BM_TermInfoFromOrd(benchmark::State& state) {
  const Dict& d = dict();
  std::mt19937_64 rng(3);
  std::vector<std::uint64_t> ords(1 << 16);
  // Drawn ahead so that the random generator stays out of the timing.
  for (auto& o : ords) o = rng() % d.dict.num_terms();
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index correctly only because the table holds 65536 entries, a power of
    // two.
    benchmark::DoNotOptimize(d.dict.term_info_from_ord(ords[i++ & 0xFFFF]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TermInfoFromOrd);

void BM_BlockDecode(benchmark::State& state) {
  const RecordOption option = state.range(0) == 0 ? RecordOption::Basic : RecordOption::WithFreqs;
  constexpr std::uint32_t kDocs = 128 * 1024;
  PostingsSerializer s(option);
  std::mt19937 rng(11);
  DocId doc = 0;
  for (std::uint32_t i = 0; i < kDocs; ++i) {
    // Gaps of 1 to 20 keep the document ids strictly ascending.
    doc += 1 + rng() % 20;
    s.write_doc(doc, 1 + rng() % 4);
  }
  std::vector<std::uint8_t> bytes;
  s.close_term(bytes);
  const OwnedBytes owned(std::move(bytes));
  for (auto _ : state) {
    // Opened anew in each iteration, because advancing uses the postings up.
    auto postings = BlockSegmentPostings::open(owned, kDocs, option, option);
    std::uint64_t sum = 0;
    while (!postings->docs().empty()) {
      sum += postings->docs().back() + postings->freqs().back();
      (void)postings->advance();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}
BENCHMARK(BM_BlockDecode)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
