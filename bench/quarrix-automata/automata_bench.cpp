// Levenshtein and regular-expression automata walking a term dictionary of 1M keys in a transducer
// map: the corpus's distinct lower-cased words, filled up with compounds of two of its words. Each
// walk is measured beside two anchors from the same run: a stream over the whole map (the cost of
// visiting every key) and a scan testing every key on its own (RE2 full matches for patterns, the
// same Levenshtein automaton run key by key for fuzzy texts), which is what the pruned walk saves.

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/automata/levenshtein.hpp"
#include "platform/automata/regex_automaton.hpp"
#include "platform/fst/builder.hpp"
#include "platform/fst/map.hpp"

namespace {

using plat::automata::LevenshteinBuilder;
using plat::automata::RegexAutomaton;
using plat::fst::Map;

constexpr size_t kKeys = 1'000'000;

std::vector<std::string> g_keys;
std::vector<std::string> g_queries;  // fuzzy texts: corpus words, some with one typo
std::unique_ptr<Map> g_map;

const char* const kPatterns[] = {"prog.*", ".*tion", "[a-c][a-z]{3}s", "(?:net|web)[a-z]*ing", "a.c.e.*", "[0-9]+x"};

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool word_byte(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c >= 0x80; }

bool load(const std::string& corpus) {
  FILE* in = popen(("zstd -d -c " + shell_quote(corpus) + " 2>/dev/null").c_str(), "r");
  if (in == nullptr) return false;
  std::unordered_set<std::string> words;
  std::string word;
  char buffer[1 << 16];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) {
    for (size_t i = 0; i < n; ++i) {
      auto c = static_cast<unsigned char>(buffer[i]);
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (word_byte(c)) {
        word.push_back(static_cast<char>(c));
      } else if (!word.empty()) {
        if (word.size() <= 40) words.insert(word);
        word.clear();
      }
    }
  }
  pclose(in);
  if (words.empty()) return false;
  std::vector<std::string> base(words.begin(), words.end());
  std::sort(base.begin(), base.end());
  std::mt19937_64 rng(1);
  while (words.size() < kKeys) {
    const std::string& a = base[rng() % base.size()];
    const std::string& b = base[rng() % base.size()];
    if (a.size() + b.size() <= 24) words.insert(a + b);
  }
  g_keys.assign(words.begin(), words.end());
  std::sort(g_keys.begin(), g_keys.end());
  g_keys.resize(kKeys);

  for (size_t i = 0; g_queries.size() < 200; ++i) {
    std::string q = base[rng() % base.size()];
    if (q.size() < 4 || q.size() > 12 || !std::all_of(q.begin(), q.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
      continue;
    if (i % 2 == 1) q[rng() % q.size()] = static_cast<char>('a' + rng() % 26);
    g_queries.push_back(q);
  }

  std::vector<uint8_t> bytes;
  plat::fst::VectorSink sink(bytes);
  auto builder = plat::fst::MapBuilder::create(sink);
  for (size_t i = 0; i < g_keys.size(); ++i)
    if (!builder->insert(g_keys[i], i)) std::abort();
  if (!builder->finish()) std::abort();
  g_map = std::make_unique<Map>(*Map::open(std::move(bytes)));
  return true;
}

uint64_t walk(std::shared_ptr<const plat::fst::Automaton> automaton) {
  auto stream = g_map->search(std::move(automaton)).into_stream();
  uint64_t n = 0;
  while (*stream.next()) ++n;
  return n;
}

// Build the automaton of one text and walk the map with it; one item = one query.
void BM_FuzzyWalk(benchmark::State& state) {
  const LevenshteinBuilder builder(static_cast<uint8_t>(state.range(0)), true);
  size_t i = 0;
  uint64_t matches = 0, queries = 0;
  for (auto _ : state) {
    auto dfa = builder.build_dfa(g_queries[i++ % g_queries.size()], state.range(1) != 0);
    matches += walk(*dfa);
    ++queries;
  }
  state.SetLabel(state.range(1) != 0 ? "prefix" : "whole key");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["matches_per_query"] = static_cast<double>(matches) / static_cast<double>(queries);
}

void BM_FuzzyBuild(benchmark::State& state) {
  const LevenshteinBuilder builder(static_cast<uint8_t>(state.range(0)), true);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(builder.build_dfa(g_queries[i++ % g_queries.size()]));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Anchor: the same automaton tested against every key on its own.
void BM_FuzzyScanAnchor(benchmark::State& state) {
  const LevenshteinBuilder builder(static_cast<uint8_t>(state.range(0)), true);
  size_t i = 0;
  for (auto _ : state) {
    auto dfa = *builder.build_dfa(g_queries[i++ % g_queries.size()]);
    uint64_t n = 0;
    for (const auto& key : g_keys) n += dfa->is_match(key);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_RegexWalk(benchmark::State& state) {
  const char* pattern = kPatterns[state.range(0)];
  auto regex = *RegexAutomaton::compile(pattern);
  uint64_t matches = 0;
  for (auto _ : state) matches = walk(regex);
  state.SetLabel(pattern);
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["states"] = static_cast<double>(regex->num_states());
}

void BM_RegexCompile(benchmark::State& state) {
  const char* pattern = kPatterns[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(RegexAutomaton::compile(pattern));
  state.SetLabel(pattern);
}

// Anchor: RE2 full matches over every key.
void BM_Re2ScanAnchor(benchmark::State& state) {
  const char* pattern = kPatterns[state.range(0)];
  RE2 re2(pattern);
  uint64_t matches = 0;
  for (auto _ : state) {
    matches = 0;
    for (const auto& key : g_keys) matches += RE2::FullMatch(key, re2);
  }
  state.SetLabel(pattern);
  state.counters["matches"] = static_cast<double>(matches);
}

// Anchor: a stream over every key of the map.
void BM_StreamAllAnchor(benchmark::State& state) {
  for (auto _ : state) {
    auto stream = g_map->range().into_stream();
    uint64_t n = 0;
    while (*stream.next()) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_map->len()));
}

BENCHMARK(BM_FuzzyWalk)->Args({1, 0})->Args({2, 0})->Args({1, 1})->Args({2, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FuzzyBuild)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FuzzyScanAnchor)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegexWalk)->DenseRange(0, std::size(kPatterns) - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegexCompile)->DenseRange(0, std::size(kPatterns) - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Re2ScanAnchor)->DenseRange(0, std::size(kPatterns) - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamAllAnchor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* corpus = std::getenv("AUTOMATA_BENCH_CORPUS");
  if (!load(corpus != nullptr ? corpus : AUTOMATA_BENCH_DEFAULT_CORPUS)) {
    std::cerr << "cannot read the corpus (set AUTOMATA_BENCH_CORPUS; zstd must be installed)\n";
    return 1;
  }
  std::cerr << "keys: " << g_keys.size() << ", map bytes: " << g_map->bytes().size() << "\n";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
