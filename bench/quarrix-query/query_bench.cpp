// Query latency of the full-text engine on the reference corpus, on an index built by our segment
// writer. See README.md.
//
//   quarrix_query_bench index <corpus.jsonl> <index dir>
//   quarrix_query_bench query <index dir> <queries.txt> <reps>   top 10 by BM25 per category
//   quarrix_query_bench count <index dir> <queries.txt> <reps>   counts of the common terms
//   quarrix_query_bench wand  <index dir> <queries.txt> <reps>   OR queries: block-max WAND against
//                                                                scoring every document of the union
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/index_folder.hpp"
#include "bench/common/query_file.hpp"
#include "bench/quarrix-query/corpus_index.hpp"
#include "bench/common/result_check.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/bm25_statistics.hpp"
#include "quarrix/src/query/boolean_query/boolean_query.hpp"
#include "quarrix/src/query/term_query.hpp"

namespace {

using namespace quarrix;

// Id of the one field build_corpus_index adds; a term built for another field would find nothing
// in that index.
constexpr Field kText{0};

using bench::check;

double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

using Q = bench::QueryLine;

// Asks for frequencies without positions: BM25 needs the counts, and no query built here looks at
// word order.
std::unique_ptr<Query> term_query(const std::string& word) {
  return std::make_unique<TermQuery>(Term::from_field_text(kText, word), RecordOption::WithFreqs);
}

// Phrases are not measured here.
std::unique_ptr<Query> build(const Q& q) {
  // at(0) throws on a line without terms, which ends the run instead of reading past the vector.
  if (q.cat == "common" || q.cat == "rare") return term_query(q.terms.at(0));
  std::vector<std::unique_ptr<Query>> terms;
  for (const auto& t : q.terms) terms.push_back(term_query(t));
  if (q.cat == "and2") return std::make_unique<BooleanQuery>(BooleanQuery::all_must(std::move(terms)));
  if (q.cat == "or2" || q.cat == "or3") return std::make_unique<BooleanQuery>(BooleanQuery::all_should(std::move(terms)));
  // A category not handled above gives null, and callers must check for it; run_query skips such
  // lines.
  return nullptr;
}

// The k best (score, doc) pairs; the threshold handed back is the k-th best score once k are held.
class TopK {
 public:
  // k bounds the heap: collect pushes first and then pops the weakest, so it holds k + 1 entries
  // only for a moment.
  explicit TopK(std::size_t k) : k_(k) {}
  Score collect(DocId doc, Score score) {
    heap_.emplace(score, doc);
    if (heap_.size() > k_) heap_.pop();
    return threshold();
  }
  Score threshold() const { return heap_.size() == k_ ? heap_.top().first : -INFINITY; }
  // The scores, best first.
  std::vector<Score> scores() const {
    std::vector<Score> out;
    // Popping a min-heap yields the worst score first, hence the reverse afterwards. The loop
    // works on a copy and leaves the collected hits in place.
    for (auto h = heap_; !h.empty(); h.pop()) out.push_back(h.top().first);
    std::reverse(out.begin(), out.end());
    return out;
  }
  // Sums scores and doc ids, so a different set of hits very likely changes the printed figure.
  double checksum() const {
    double s = 0;
    for (auto h = heap_; !h.empty(); h.pop()) s += h.top().first + h.top().second;
    return s;
  }
  std::size_t size() const { return heap_.size(); }

 private:
  std::size_t k_;
  std::priority_queue<std::pair<Score, DocId>, std::vector<std::pair<Score, DocId>>, std::greater<>> heap_;
};

// Runs one query over all segments and returns the checksum of its ten best hits. `hits` is added
// to, not overwritten, and `scores` may be null. With pruning the engine gets the current
// threshold and may skip documents that cannot reach it; without it each match is scored and
// offered to the heap.
double top10(const Searcher& searcher, const Query& query, bool pruning, std::size_t* hits,
             std::vector<Score>* scores = nullptr) {
  const SearcherStatistics statistics(searcher);
  auto weight = check(query.weight(ScoringMode::enabled(searcher, statistics)), "weight");
  TopK top(10);
  for (const auto& reader : searcher.segment_readers()) {
    if (pruning) {
      check(weight->for_each_pruning(top.threshold(), *reader, [&](DocId d, Score s) { return top.collect(d, s); }),
            "search");
    } else {
      check(weight->for_each(*reader,
                             [&](DocId d, Score s) {
                               // for_each takes no threshold back, so the comparison happens here.
                               // It spares the heap the many weak hits, and a score equal to the
                               // tenth best leaves the heap as it is.
                               if (s > top.threshold()) top.collect(d, s);
                             }),
            "search");
    }
  }
  *hits += top.size();
  if (scores) *scores = top.scores();
  return top.checksum();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank, counted from 1: 10 samples at p = 50 give k = 5 and so v[4], the fifth smallest.
  std::size_t k = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::max<std::size_t>(k, 1) - 1];
}
double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

Searcher open_searcher(const std::string& path) { return bench::open_folder_searcher(path); }

int run_query(const std::string& path, const std::string& queries, int reps) {
  const Searcher searcher = open_searcher(path);
  const auto qs = bench::load_query_file(queries);
  std::map<std::string, std::vector<double>> lat;
  std::vector<double> best(qs.size(), 1e300);  // per query, the fastest repetition
  double checksum = 0;
  std::size_t hits = 0;
  // Round -1 only warms up: its times are dropped, yet its hits and checksum are added, so with 5
  // reps the totals cover six rounds.
  for (int r = -1; r < reps; ++r) {
    for (std::size_t i = 0; i < qs.size(); ++i) {
      const Q& q = qs[i];
      const double t0 = now_us();
      auto query = build(q);
      // Skipped queries keep 1e300 in `best`, which is how the report below tells them from
      // measured ones.
      if (!query) continue;
      checksum += top10(searcher, *query, true, &hits);
      const double us = now_us() - t0;
      if (r >= 0) {
        lat[q.cat].push_back(us);
        best[i] = std::min(best[i], us);
      }
    }
  }
  std::printf("{\"engine\":\"quarrix\",\"mode\":\"query\",\"reps\":%d,\"checksum\":%.3f,\"hits\":%zu,\"cats\":{", reps,
              checksum, hits);
  bool first = true;
  for (const char* c : {"common", "rare", "and2", "or2", "or3"}) {
    // operator[] creates an empty list for a category the file lacks, and its figures then print
    // as 0.
    const auto& v = lat[c];
    std::vector<double> fastest;
    for (std::size_t i = 0; i < qs.size(); ++i) {
      // Collects the fastest round of each measured query in this category, so best_mean_us
      // averages over queries while mean_us averages over all samples.
      if (qs[i].cat == c && best[i] < 1e300) fastest.push_back(best[i]);
    }
    std::printf("%s\"%s\":{\"n\":%zu,\"mean_us\":%.2f,\"p50_us\":%.2f,\"p99_us\":%.2f,\"best_mean_us\":%.2f}",
                first ? "" : ",", c, v.size(), mean(v), percentile(v, 50), percentile(v, 99), mean(fastest));
    first = false;
  }
  std::printf("}}\n");
  return 0;
}

// Times counting the matches of single common terms, with no scoring and no top 10. The query's
// construction is inside the timed span.
int run_count(const std::string& path, const std::string& queries, int reps) {
  const Searcher searcher = open_searcher(path);
  const auto qs = bench::load_query_file(queries);
  std::vector<double> lat;
  std::uint64_t total = 0;
  for (int r = -1; r < reps; ++r) {
    for (const auto& q : qs) {
      if (q.cat != "common") continue;
      const double t0 = now_us();
      const std::uint64_t n = check(term_query(q.terms.at(0))->count(searcher), "count");
      const double us = now_us() - t0;
      // The warm-up round adds neither a time nor a count, so total and lat cover the same
      // samples.
      if (r >= 0) {
        lat.push_back(us);
        total += n;
      }
    }
  }
  // lat holds one entry per term and round, so dividing by reps gives the number of terms: 60
  // entries over 5 reps are 12 terms. The max calls avoid a division by zero when nothing was
  // measured.
  std::printf("{\"engine\":\"quarrix\",\"mode\":\"count\",\"terms\":%zu,\"mean_matches\":%.1f,\"mean_us\":%.2f,"
              "\"p99_us\":%.2f}\n",
              lat.size() / std::max(reps, 1), static_cast<double>(total) / std::max<std::size_t>(lat.size(), 1),
              mean(lat), percentile(lat, 99));
  return 0;
}

// OR queries: top 10 through block-max WAND against scoring every document of the union, both
// finding the same ten scores. Two sets: the or2 and or3 queries of the file, and OR pairs and
// triples of its common terms (the longest postings).
struct WandFigures {
  std::size_t queries = 0;
  // Means over all measured samples, one per query and repetition.
  double wand_us = 0;
  double exhaustive_us = 0;
  // Means over the queries of each query's fastest repetition (less exposed to a busy machine).
  double wand_best_us = 0;
  double exhaustive_best_us = 0;
};

// Runs each query both ways back to back, so a slow spell of the machine tends to hit both
// figures. The queries must be ones build() accepts and have at least two terms, because the
// result is dereferenced unchecked and the mismatch message prints two words.
WandFigures measure_wand(const Searcher& searcher, const std::vector<Q>& ors, int reps) {
  std::vector<double> pruned, exhaustive;
  std::vector<double> best_pruned(ors.size(), 1e300), best_exhaustive(ors.size(), 1e300);
  // top10 requires a hit counter; its value is not reported here.
  std::size_t hits = 0;
  for (int r = -1; r < reps; ++r) {
    for (std::size_t i = 0; i < ors.size(); ++i) {
      const Q& q = ors[i];
      auto query = build(q);
      std::vector<Score> a, b;
      const double t0 = now_us();
      // Both calls also copy the scores out and compute the checksum, so this overhead is the same
      // on either side.
      top10(searcher, *query, true, &hits, &a);
      const double t1 = now_us();
      top10(searcher, *query, false, &hits, &b);
      const double t2 = now_us();
      // Both sum the same term scores, in different orders: equal up to rounding.
      bool same = a.size() == b.size();
      // The tolerance is relative: at a score of 10 the two may differ by 0.0001. The inner i
      // counts ranks and hides the query index of the outer loop.
      for (std::size_t i = 0; same && i < a.size(); ++i) same = std::abs(a[i] - b[i]) <= 1e-5F * std::abs(b[i]);
      if (!same) std::fprintf(stderr, "top-10 differs for %s %s\n", q.terms[0].c_str(), q.terms[1].c_str());
      // With QB_VERBOSE set, the first measured round prints the pruned time, the exhaustive time
      // and the first word of each query.
      if (r == 0 && std::getenv("QB_VERBOSE")) {
        std::fprintf(stderr, "%8.1f %8.1f  %s\n", t1 - t0, t2 - t1, q.terms[0].c_str());
      }
      if (r >= 0) {
        pruned.push_back(t1 - t0);
        exhaustive.push_back(t2 - t1);
        best_pruned[i] = std::min(best_pruned[i], t1 - t0);
        best_exhaustive[i] = std::min(best_exhaustive[i], t2 - t1);
      }
    }
  }
  // Without a measured round the best lists still hold 1e300, so zeros are returned instead of
  // their mean.
  if (reps <= 0) return {ors.size(), 0, 0, 0, 0};
  return {ors.size(), mean(pruned), mean(exhaustive), mean(best_pruned), mean(best_exhaustive)};
}

// Builds two query sets from one file and measures them separately, since pruning may gain a
// different amount on long postings than on the file's own mix.
int run_wand(const std::string& path, const std::string& queries, int reps) {
  const Searcher searcher = open_searcher(path);
  const auto qs = bench::load_query_file(queries);
  std::vector<std::string> common;
  std::vector<Q> file_ors, common_ors;
  for (const auto& q : qs) {
    if (q.cat == "common") common.push_back(q.terms.at(0));
    if (q.cat == "or2" || q.cat == "or3") file_ors.push_back(q);
  }
  // Triples and pairs are cut from the same list without overlap inside each set. Seven common
  // terms give the triples 0-2 and 3-5 and the pairs 0-1, 2-3 and 4-5; the seventh goes unused.
  for (std::size_t i = 0; i + 2 < common.size(); i += 3) {
    common_ors.push_back(Q{"or3", {common[i], common[i + 1], common[i + 2]}});
  }
  for (std::size_t i = 0; i + 1 < common.size(); i += 2) common_ors.push_back(Q{"or2", {common[i], common[i + 1]}});
  const WandFigures f = measure_wand(searcher, file_ors, reps);
  const WandFigures c = measure_wand(searcher, common_ors, reps);

  // Prints one set as a JSON member. Speedup is exhaustive time over pruned time, so 3.00 means
  // WAND took a third; the floor of 1e-9 keeps an empty set from dividing by zero.
  const auto part = [](const char* name, const WandFigures& w) {
    std::printf("\"%s\":{\"queries\":%zu,\"wand_mean_us\":%.2f,\"exhaustive_mean_us\":%.2f,\"speedup\":%.2f,"
                "\"wand_best_mean_us\":%.2f,\"exhaustive_best_mean_us\":%.2f,\"best_speedup\":%.2f}",
                name, w.queries, w.wand_us, w.exhaustive_us, w.exhaustive_us / std::max(w.wand_us, 1e-9), w.wand_best_us,
                w.exhaustive_best_us, w.exhaustive_best_us / std::max(w.wand_best_us, 1e-9));
  };
  std::printf("{\"engine\":\"quarrix\",\"mode\":\"wand\",");
  part("file_or", f);
  std::printf(",");
  part("common_or", c);
  std::printf("}\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 4) {
      std::fprintf(stderr, "usage: see the head of query_bench.cpp\n");
      return 2;
    }
    const std::string mode = argv[1];
    // Parsed for each mode, though index does not use it.
    const int reps = argc > 4 ? std::atoi(argv[4]) : 5;
    if (mode == "index") {
      const quarrix::bench::CorpusIndexStats st = quarrix::bench::build_corpus_index(argv[2], argv[3]);
      std::printf(
          "{\"engine\":\"quarrix\",\"mode\":\"index\",\"docs\":%zu,\"bytes\":%.0f,\"seconds\":%.4f,"
          "\"docs_per_s\":%.1f,\"MB_per_s\":%.3f}\n",
          st.docs, st.bytes, st.seconds, st.docs / st.seconds, st.bytes / 1e6 / st.seconds);
      return 0;
    }
    if (mode == "query") return run_query(argv[2], argv[3], reps);
    if (mode == "count") return run_count(argv[2], argv[3], reps);
    if (mode == "wand") return run_wand(argv[2], argv[3], reps);
    // Bad usage and an unknown mode exit with 2, a failure during the run with 1.
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
