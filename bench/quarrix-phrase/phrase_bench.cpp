// Phrase latency of the full-text engine on the reference corpus, on an index built by our segment
// writer. See README.md.
//
//   quarrix_phrase_bench index <corpus.jsonl> <index dir>
//   quarrix_phrase_bench query <index dir> <queries.txt> <reps>   top 10 by BM25 of the phrase queries,
//                                                                 and of the same phrases with their
//                                                                 last word cut to a prefix
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/quarrix-query/corpus_index.hpp"
#include "bench/common/index_folder.hpp"
#include "bench/common/query_file.hpp"
#include "bench/common/result_check.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/bm25_statistics.hpp"
#include "quarrix/src/query/phrase_prefix_query/phrase_prefix_query.hpp"
#include "quarrix/src/query/phrase_query/phrase_query.hpp"

namespace {

using namespace quarrix;

// build_corpus_index adds a single field to the schema, so its id is 0 and each query term built
// here has to name it.
constexpr Field kText{0};

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

using bench::check;

// The steady clock has an arbitrary starting point but does not jump when the wall clock is set,
// so just the difference of two calls means anything.
double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The phrase queries of the reference query file: those of two words or more.
std::vector<std::vector<std::string>> load_phrases(const std::string& path) {
  std::vector<std::vector<std::string>> out;
  for (auto& q : bench::load_query_file(path)) {
    // The words are moved out of q, which is fine because the loaded query list is a temporary
    // that ends with this loop.
    if (q.cat == "phrase" && q.terms.size() >= 2) out.push_back(std::move(q.terms));
  }
  return out;
}

// The ten best hits of one query. std::greater turns the queue into a min-heap, so top() is the
// weakest hit kept and the one to drop when an eleventh arrives.
class TopK {
 public:
  // The return value goes back to for_each_pruning as the score to beat, so the bar rises while
  // the search is still running.
  Score collect(DocId doc, Score score) {
    heap_.emplace(score, doc);
    if (heap_.size() > 10) heap_.pop();
    return threshold();
  }
  // With fewer than ten hits held the bar is minus infinity, so no document may be skipped yet.
  Score threshold() const { return heap_.size() == 10 ? heap_.top().first : -INFINITY; }
  // Walks a copy, because a priority_queue can be read only by popping it. Adding doc ids to the
  // scores makes a changed hit show up even when the scores stay alike.
  double checksum() const {
    double s = 0;
    for (auto h = heap_; !h.empty(); h.pop()) s += h.top().first + h.top().second;
    return s;
  }
  std::size_t size() const { return heap_.size(); }

 private:
  std::priority_queue<std::pair<Score, DocId>, std::vector<std::pair<Score, DocId>>, std::greater<>> heap_;
};

Searcher open_searcher(const std::string& path) { return bench::open_folder_searcher(path); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank: for 5 samples and p = 50, ceil(2.5) = 3 picks v[2], the middle one. The max
  // below keeps p = 0 from indexing before the start.
  const auto k = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::max<std::size_t>(k, 1) - 1];
}
double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

std::unique_ptr<Query> build(const std::vector<std::string>& words, bool prefix) {
  std::vector<PhraseTerm> terms;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string w = words[i];
    // The cut is in bytes: "library" becomes "lib", and a last word of three bytes or fewer stays
    // whole.
    if (prefix && i + 1 == words.size()) w = w.substr(0, std::min<std::size_t>(3, w.size()));
    // The word's index is its position in the phrase, so the words must follow one another in the
    // document.
    terms.emplace_back(i, Term::from_field_text(kText, w));
  }
  if (prefix) return std::make_unique<PhrasePrefixQuery>(std::move(terms));
  return std::make_unique<PhraseQuery>(check(PhraseQuery::create(std::move(terms)), "phrase"));
}

int run_query(const std::string& path, const std::string& queries, int reps) {
  const Searcher searcher = open_searcher(path);
  const auto phrases = load_phrases(queries);
  std::map<bool, std::vector<double>> lat;
  std::map<bool, std::vector<double>> best;
  double checksum = 0;
  std::size_t hits = 0;
  // 1e300 is larger than any real latency, so the first measured round replaces it.
  for (bool prefix : {false, true}) best[prefix].assign(phrases.size(), 1e300);
  // Round -1 warms the caches and is left out of the latencies. Its hits still enter the checksum,
  // so checksums compare only between runs with the same reps.
  for (int r = -1; r < reps; ++r) {
    for (bool prefix : {false, true}) {
      for (std::size_t i = 0; i < phrases.size(); ++i) {
        // The timed span covers building the query, its statistics and its weight as well as the
        // search.
        const double t0 = now_us();
        auto query = build(phrases[i], prefix);
        const SearcherStatistics statistics(searcher);
        auto weight = check(query->weight(ScoringMode::enabled(searcher, statistics)), "weight");
        // One TopK serves all segments, so the threshold reached in one segment already prunes the
        // next.
        TopK top;
        for (const auto& reader : searcher.segment_readers()) {
          check(weight->for_each_pruning(top.threshold(), *reader, [&](DocId d, Score s) { return top.collect(d, s); }),
                "search");
        }
        const double us = now_us() - t0;
        // The checksum and hit count cover the full phrases only; the prefix variants add nothing
        // to them.
        if (!prefix) {
          checksum += top.checksum();
          hits += top.size();
        }
        if (r >= 0) {
          lat[prefix].push_back(us);
          best[prefix][i] = std::min(best[prefix][i], us);
        }
      }
    }
  }
  std::printf("{\"engine\":\"quarrix\",\"mode\":\"query\",\"reps\":%d,\"checksum\":%.3f,\"hits\":%zu,\"cats\":{", reps,
              checksum, hits);
  for (bool prefix : {false, true}) {
    const auto& v = lat[prefix];
    std::printf("%s\"%s\":{\"n\":%zu,\"mean_us\":%.2f,\"p50_us\":%.2f,\"p99_us\":%.2f,\"best_mean_us\":%.2f}",
                prefix ? "," : "", prefix ? "phrase_prefix" : "phrase", v.size(), mean(v), percentile(v, 50),
                percentile(v, 99), mean(best[prefix]));
  }
  std::printf("}}\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 4) die("usage: quarrix_phrase_bench index <corpus.jsonl> <dir> | query <dir> <queries> <reps>");
    const std::string mode = argv[1];
    if (mode == "index") {
      const auto stats = quarrix::bench::build_corpus_index(argv[2], argv[3]);
      std::printf("{\"engine\":\"quarrix\",\"mode\":\"index\",\"docs\":%zu,\"seconds\":%.3f}\n", stats.docs, stats.seconds);
      return 0;
    }
    if (mode == "query") return run_query(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 20);
    die("unknown mode " + mode);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
