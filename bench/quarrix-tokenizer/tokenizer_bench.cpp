// Tokenizer throughput: megabytes of English text per second through the "default" and "en_stem"
// analyzers. The text is the title and body of the first documents of the reference corpus,
// decompressed to /tmp when the program starts.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/json_value.hpp"
#include "quarrix/src/tokenizer/tokenizer_manager.hpp"

namespace {

// Measures how fast named analyzers turn text into tokens. main first fills the shared text list
// from a compressed corpus, then hands over to the benchmark library, whose iterations each
// tokenize the whole list. Loading must therefore succeed before the benchmarks run.
std::vector<std::string> g_texts;
// Total size of the strings in g_texts, from which the byte rate is worked out; it must grow with
// that list.
std::size_t g_bytes = 0;

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  // A quote inside the string closes the quoting, adds an escaped quote and reopens it: it's
  // becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The first `max_bytes` of the decompressed corpus, cut after the last whole line.
bool load_corpus(const std::string& corpus, std::size_t max_bytes) {
  // mkstemp writes the chosen name into this array, so it can't be a constant string. Only the
  // name is needed later, hence the immediate close.
  char tmp[] = "/tmp/quarrix-tokenizer-bench-XXXXXX";
  const int fd = mkstemp(tmp);
  if (fd < 0) return false;
  close(fd);
  const std::string cmd = "zstd -d -c " + shell_quote(corpus) + " 2>/dev/null | head -c " + std::to_string(max_bytes) +
                          " > " + shell_quote(tmp);
  const int rc = std::system(cmd.c_str());
  std::ifstream in(tmp, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // getline reaches end of file only when the line has no newline, so a last line that ends in
    // one is kept.
    if (in.eof()) break;  // the last line may be cut
    auto doc = plat::json::parse(line);
    if (!doc || !doc->is_object()) continue;
    for (const char* key : {"title", "body"}) {
      const auto* v = doc->find(key);
      if (v != nullptr && v->is_string()) {
        g_bytes += v->text.size();
        g_texts.push_back(v->text);
      }
    }
  }
  std::remove(tmp);
  // The shell reports the status of head, not of zstd, so a failed decompression shows up as an
  // empty text list.
  return rc == 0 && !g_texts.empty();
}

void tokenize(benchmark::State& state, const char* analyzer_name) {
  auto analyzer = quarrix::TokenizerManager::with_default_tokenizers().get(analyzer_name);
  // Summed over all iterations; the rate counter divides it by the elapsed time.
  std::size_t tokens = 0;
  for (auto _ : state) {
    for (const std::string& text : g_texts) {
      auto stream = analyzer->token_stream(text);
      while (stream.advance()) {
        benchmark::DoNotOptimize(stream.token().text.data());
        ++tokens;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes));
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(tokenize, default, "default")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tokenize, en_stem, "en_stem")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* corpus = std::getenv("QUARRIX_BENCH_CORPUS");
  const char* megabytes = std::getenv("QUARRIX_BENCH_MB");
  // Text that isn't a number gives 0, which loads nothing and ends in the error below.
  const std::size_t mb = megabytes != nullptr ? std::strtoul(megabytes, nullptr, 10) : 8;
  if (!load_corpus(corpus != nullptr ? corpus : QUARRIX_BENCH_DEFAULT_CORPUS, mb << 20)) {
    std::cerr << "cannot read the corpus (set QUARRIX_BENCH_CORPUS; zstd must be installed)\n";
    return 1;
  }
  std::cerr << "corpus: " << g_texts.size() << " texts, " << g_bytes << " bytes\n";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
