// Finite-state-transducer map: build rate, bytes per key, exact lookups and ordered streams over two
// key sets taken from the reference corpus: its distinct words (a term dictionary) and up to 1M
// distinct pairs of adjacent words (longer keys with long shared prefixes). Values are ordinals.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/fst/builder.hpp"
#include "platform/fst/map.hpp"

namespace {

using plat::fst::Map;
using plat::fst::MapBuilder;
using plat::fst::VectorSink;

// Times map building, exact lookups, full streams and short seeks over two key sets. main fills
// both vectors once, sorted and without duplicates, before the benchmark library runs anything,
// and after that they are only read. Each benchmark takes 0 for words or 1 for pairs. A key's
// value is its index in its vector, which lets BM_Get check its answers. BM_Build makes a new map
// per iteration, while the others share one map per set, built before their timed loops start.
std::vector<std::string> g_words;
std::vector<std::string> g_pairs;

// Wraps the path in single quotes so that the shell takes it as one word. A quote inside closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Bytes from 0x80 up count as letters, so multi-byte UTF-8 sequences stay inside one word.
// Capitals are absent because the caller lowers ASCII letters first.
bool word_byte(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c >= 0x80; }

// Words of the decompressed corpus (JSON text, escapes and field names included: close enough to a
// tokenizer's output for measuring the map).
bool load_keys(const std::string& corpus) {
  FILE* in = popen(("zstd -d -c " + shell_quote(corpus) + " 2>/dev/null").c_str(), "r");
  if (in == nullptr) return false;
  std::vector<std::string> words;
  std::vector<std::string> pairs;
  // Both strings outlive a single fread, so a word cut by the end of the buffer is completed from
  // the next one.
  std::string word;
  std::string previous;
  auto end_word = [&] {
    if (word.empty()) return;
    words.push_back(word);
    if (!previous.empty() && pairs.size() < 12'000'000) pairs.push_back(previous + " " + word);
    previous = std::move(word);
    // A moved-from string has an unspecified value, so it is emptied before the next word.
    word.clear();
  };
  char buffer[1 << 16];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) {
    for (size_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(buffer[i]);
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (word_byte(c)) {
        word.push_back(static_cast<char>(c));
      } else {
        end_word();
        // The word before the newline is already paired; clearing now keeps pairs from spanning
        // two lines.
        if (c == '\n') previous.clear();
      }
    }
  }
  end_word();
  pclose(in);
  auto distinct = [](std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  distinct(words);
  distinct(pairs);
  if (pairs.size() > 1'000'000) {  // every k-th pair: 1M keys spread over the whole key space
    std::vector<std::string> sample;
    sample.reserve(1'000'000);
    // With more than 1M pairs the index grows by at least one each step, so no string is moved
    // from twice and the sample stays sorted. For 2.5M pairs the picks are 0, 2, 5, 7 and so on.
    for (size_t i = 0; i < 1'000'000; ++i) sample.push_back(std::move(pairs[i * pairs.size() / 1'000'000]));
    pairs = std::move(sample);
  }
  g_words = std::move(words);
  g_pairs = std::move(pairs);
  // popen succeeds even when the shell cannot run zstd or the file is missing; both then look like
  // empty input and end here as false.
  return !g_words.empty();
}

const std::vector<std::string>& keys_of(int set) { return set == 0 ? g_words : g_pairs; }
const char* name_of(int set) { return set == 0 ? "words" : "pairs"; }

std::vector<uint8_t> build(const std::vector<std::string>& keys) {
  std::vector<uint8_t> bytes;
  VectorSink sink(bytes);
  auto builder = MapBuilder::create(sink);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!builder->insert(keys[i], i)) std::abort();
  }
  if (!builder->finish()) std::abort();
  return bytes;
}

const Map& map_of(int set) {
  static std::unique_ptr<Map> maps[2];
  if (!maps[set]) maps[set] = std::make_unique<Map>(*Map::open(build(keys_of(set))));
  return *maps[set];
}

void BM_Build(benchmark::State& state) {
  const auto& keys = keys_of(static_cast<int>(state.range(0)));
  size_t size = 0;
  for (auto _ : state) {
    auto bytes = build(keys);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetLabel(name_of(static_cast<int>(state.range(0))));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
  state.counters["keys"] = static_cast<double>(keys.size());
  state.counters["map_bytes"] = static_cast<double>(size);
  state.counters["bytes_per_key"] = static_cast<double>(size) / static_cast<double>(keys.size());
}

void BM_Get(benchmark::State& state) {
  const int set = static_cast<int>(state.range(0));
  const auto& keys = keys_of(set);
  const Map& map = map_of(set);
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The fixed seed repeats the visiting order from run to run, and shuffling keeps successive
  // lookups from walking neighbouring keys.
  std::shuffle(order.begin(), order.end(), std::mt19937_64(1));
  size_t i = 0;
  for (auto _ : state) {
    auto value = map.get(keys[order[i]]);
    if (!value || **value != order[i]) std::abort();
    if (++i == order.size()) i = 0;
  }
  state.SetLabel(name_of(set));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_StreamAll(benchmark::State& state) {
  const int set = static_cast<int>(state.range(0));
  const Map& map = map_of(set);
  for (auto _ : state) {
    auto stream = map.range().into_stream();
    uint64_t n = 0;
    while (*stream.next()) ++n;
    if (n != map.len()) std::abort();
  }
  state.SetLabel(name_of(set));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * map.len()));
}

// A seek to a random key and the next 10 entries (how a sorted-string table finds its block).
void BM_SeekAndTake10(benchmark::State& state) {
  const int set = static_cast<int>(state.range(0));
  const auto& keys = keys_of(set);
  const Map& map = map_of(set);
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    // The key drawn is always one from the set, so the stream starts at an existing entry. Near
    // the end fewer than 10 entries remain and the inner loop stops early.
    auto stream = map.range().ge(keys[rng() % keys.size()]).into_stream();
    for (int j = 0; j < 10 && *stream.next(); ++j) benchmark::DoNotOptimize(stream.value());
  }
  state.SetLabel(name_of(set));
  // Counts seeks, not the entries read after them.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_Build)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Get)->Arg(0)->Arg(1);
BENCHMARK(BM_StreamAll)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeekAndTake10)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  const char* corpus = std::getenv("FST_BENCH_CORPUS");
  if (!load_keys(corpus != nullptr ? corpus : FST_BENCH_DEFAULT_CORPUS)) {
    std::cerr << "cannot read the corpus (set FST_BENCH_CORPUS; zstd must be installed)\n";
    return 1;
  }
  std::cerr << "keys: " << g_words.size() << " words, " << g_pairs.size() << " pairs\n";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
