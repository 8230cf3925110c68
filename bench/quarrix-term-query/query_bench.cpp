// Top-10 BM25 latency of single-term queries (block-skipping pruning, and the exhaustive walk for
// comparison) and the count of common terms, on the reference corpus indexed by our writer.
//   quarrix_term_query_bench <corpus.jsonl> <queries.txt> <reps>
// Prints one JSON line shaped like the anchor programs' output. Pin it to one core (taskset).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/top_ten.hpp"
#include "corpus_index.hpp"
#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/term_query.hpp"

namespace {

using namespace quarrix;

struct Q {
  std::string cat;
  std::vector<std::string> terms;
};

std::vector<Q> load_queries(const std::string& path) {
  std::ifstream in(path);
  std::vector<Q> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    Q q{line.substr(0, tab), {}};
    std::istringstream words(line.substr(tab + 1));
    for (std::string w; words >> w;) {
      std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
      q.terms.push_back(w);
    }
    out.push_back(std::move(q));
  }
  return out;
}

double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

using bench::Top10;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

struct Stats {
  std::vector<double> us;
  double checksum = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: quarrix_term_query_bench <corpus.jsonl> <queries.txt> [reps]\n");
    return 2;
  }
  const int reps = argc > 3 ? std::atoi(argv[3]) : 5;
  CorpusIndex corpus = index_corpus(argv[1]);
  const Searcher& searcher = *corpus.searcher;
  const auto queries = load_queries(argv[2]);
  const Field field(0);
  std::map<std::string, Stats> stats;

  auto top10 = [&](const std::string& word, bool pruned, double& checksum) {
    const SearcherStatistics statistics(searcher);
    TermQuery q(Term::from_field_text(field, word), RecordOption::WithFreqs);
    auto w = q.weight(ScoringMode::enabled(searcher, statistics));
    if (!w) throw std::runtime_error(w.error().text());
    Top10 top;
    for (const auto& reader : searcher.segment_readers()) {
      Status st = pruned ? (*w)->for_each_pruning(top.threshold(), *reader,
                                                  [&](DocId d, Score s) { return top.push(d, s); })
                         : (*w)->for_each(*reader, [&](DocId d, Score s) { top.push(d, s); });
      if (!st) throw std::runtime_error(st.error().text());
    }
    checksum += top.checksum();
  };
  // Each measure runs as its own passes over the queries (a warm-up pass, then `reps`), so that no
  // measure profits from the caches another one warmed for the same term.
  auto count_of = [&](const std::string& word, bool walk) -> std::uint64_t {
    TermQuery tq(Term::from_field_text(field, word), RecordOption::Basic);
    if (!walk) {
      // The term query's count: the document frequency, no postings read without deletes.
      auto n = tq.count(searcher);
      if (!n) throw std::runtime_error(n.error().text());
      return *n;
    }
    // Every matching document walked in buffers of 64.
    auto w = tq.weight(ScoringMode::disabled(searcher.schema()));
    std::uint64_t n = 0;
    for (const auto& reader : searcher.segment_readers()) {
      Status st = (*w)->for_each_no_score(*reader, [&](std::span<const DocId> docs) { n += docs.size(); });
      if (!st) throw std::runtime_error(st.error().text());
    }
    return n;
  };
  const char* measures[] = {"top10", "top10_exhaustive", "count", "count_walk"};
  for (const std::string measure : measures) {
    for (int r = -1; r < reps; ++r) {
      for (const auto& q : queries) {
        const bool top = measure.rfind("top10", 0) == 0;
        if (q.cat != "common" && !(top && q.cat == "rare")) continue;
        const std::string key = top ? q.cat + (measure == "top10" ? "" : "_exhaustive") : measure;
        double checksum = 0;
        const double t0 = now_us();
        if (top) {
          top10(q.terms[0], measure == "top10", checksum);
        } else {
          checksum = static_cast<double>(count_of(q.terms[0], measure == "count_walk"));
        }
        const double us = now_us() - t0;
        if (r >= 0) {
          stats[key].us.push_back(us);
          stats[key].checksum += checksum;
        }
      }
    }
  }
  std::printf("{\"engine\":\"quarrix\",\"docs\":%zu,\"index_seconds\":%.2f,\"reps\":%d,\"cats\":{", corpus.docs,
              corpus.seconds, reps);
  bool first = true;
  for (const auto& [cat, s] : stats) {
    double sum = 0;
    for (double x : s.us) sum += x;
    std::printf("%s\"%s\":{\"n\":%zu,\"mean_us\":%.2f,\"p50_us\":%.2f,\"p99_us\":%.2f,\"checksum\":%.3f}", first ? "" : ",",
                cat.c_str(), s.us.size(), sum / static_cast<double>(s.us.size()), percentile(s.us, 50),
                percentile(s.us, 99), s.checksum / reps);
    first = false;
  }
  std::printf("}}\n");
  return 0;
}
