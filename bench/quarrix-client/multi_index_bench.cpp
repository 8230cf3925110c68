// Searching the reference corpus split into shards as one index set, beside the corpus as one index.
// See README.md.
//
//   quarrix_client_multi_index_bench index <corpus.jsonl> <dir> [shards]   writes <dir>/one and shard-*
//   quarrix_client_multi_index_bench query <dir> <queries.txt> <reps>      top 10 to the first batch
//   quarrix_client_multi_index_bench open  <dir> <reps>                    cold opens of the shards
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/query_file.hpp"
#include "bench/quarrix-client/multi_index_corpus.hpp"
#include "quarrix-extension/quarrix-client/src/cache/cached_index_opener.hpp"
#include "quarrix-extension/quarrix-client/src/multi_index/index_paths.hpp"
#include "quarrix-extension/quarrix-client/src/multi_index/index_set.hpp"
#include "quarrix-extension/quarrix-client/src/multi_index/index_tasks.hpp"

namespace {

using namespace quarrix;
using namespace quarrix::client;

// Microseconds on the steady clock. Its epoch is arbitrary, so only the difference of two readings
// means anything, and a change of the system's wall clock does not disturb it.
double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One query ready to run: cat is the key under which query_mode groups latencies, text is the
// string handed to the search.
struct Q {
  std::string cat;
  std::string text;
};

// The query text of a line of the query file: one term, "+a +b" (and2), "a b …" (or), "\"a b\"" (phrase).
std::vector<Q> load_queries(const std::string& path) {
  std::vector<Q> qs;
  for (const bench::QueryLine& line : bench::load_query_file(path)) {
    Q q{line.cat, {}};
    for (std::size_t i = 0; i < line.terms.size(); ++i) {
      if (i > 0) q.text += ' ';
      // For and2 the plus sign goes on every term, not once per query, so the terms a and b become
      // "+a +b"; other categories get the bare terms.
      q.text += (q.cat == "and2" ? "+" : "") + line.terms[i];
    }
    // The quotes go on after the loop so that they enclose the whole joined text.
    if (q.cat == "phrase") q.text = "\"" + q.text + "\"";
    qs.push_back(std::move(q));
  }
  return qs;
}

// Summary of one set of samples, in the unit of the samples; it stays zero when there are none.
struct Stats {
  double mean = 0, p50 = 0, p99 = 0;
};

// Takes the samples by value because it sorts them, which leaves the caller's vector in its order.
// The median is the upper one: of 4 samples it takes index 2, the third smallest. For p99, 200
// samples give index 198, the second largest, while 100 or fewer give the maximum.
Stats stats(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  for (double x : v) s.mean += x;
  s.mean /= static_cast<double>(v.size());
  s.p50 = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  return s;
}

// Top 10 with stored titles, from the call to the first batch in hand; the rows returned.
// At most `threads` threads per search (0: the processor count, as open_index_set does).
std::int64_t top10(const std::string& pattern, const std::string& text, std::size_t threads = 0) {
  // The pattern is resolved again on every call, so callers that time this function also measure
  // path resolution and the opening of the set.
  auto paths = resolve_index_paths(pattern);
  if (!paths) throw std::runtime_error(paths.error().text());
  SearchContext context{std::nullopt, text, std::vector<std::string>{"title", "_score"}, 10, true};
  auto reader = open_index_set_paths(*paths, context, threads);
  if (!reader) throw std::runtime_error(text + ": " + reader.error().text());
  auto batch = reader->next_batch();
  if (!batch) throw std::runtime_error(text + ": " + batch.error().text());
  // A successful result may still hold a null batch, which counts as zero rows.
  return *batch ? (*batch)->num_rows() : 0;
}

// Runs the whole query list against each target in turn and prints a single JSON object with
// latencies per category. Targets are measured one after the other, each with its own warm-up
// pass.
int query_mode(const std::string& dir, const std::string& queries_path, int reps) {
  const auto qs = load_queries(queries_path);
  struct Target {
    std::string name, pattern;
    std::size_t threads;
  };
  // The first two targets read the same shards and differ only in the thread limit, which shows
  // what parallel search brings; the third searches the corpus as one index.
  const std::vector<Target> targets = {
      {"shards", dir + "/shard-*", 0}, {"shards_one_thread", dir + "/shard-*", 1}, {"one", dir + "/one", 0}};
  std::printf("{\"mode\":\"query\",\"reps\":%d,\"threads\":%zu", reps, index_task_threads(8));
  for (const auto& [name, pattern, threads] : targets) {
    // An ordered map prints the categories in the same sequence for each target, which keeps the
    // output easy to compare.
    std::map<std::string, std::vector<double>> lat;
    std::int64_t rows = 0;
    for (int r = -1; r < reps; ++r) {  // r == -1: warm-up, which also opens the indexes into the cache
      for (const Q& q : qs) {
        const double t0 = now_us();
        // Rows are added up in the warm-up as well, so the printed total covers reps + 1 passes,
        // while latencies cover reps.
        rows += top10(pattern, q.text, threads);
        const double us = now_us() - t0;
        if (r >= 0) lat[q.cat].push_back(us);
      }
    }
    std::printf(",\"%s\":{\"rows\":%lld,\"cats\":{", name.c_str(), static_cast<long long>(rows));
    bool first = true;
    std::vector<double> all;
    for (const auto& [cat, v] : lat) {
      const Stats s = stats(v);
      // The raw samples are pooled instead of averaging the category means, so a category with
      // more queries weighs more: three samples of 10 and one of 50 give 20, not 30.
      all.insert(all.end(), v.begin(), v.end());
      std::printf("%s\"%s\":{\"n\":%zu,\"mean_us\":%.2f,\"p50_us\":%.2f,\"p99_us\":%.2f}", first ? "" : ",",
                  cat.c_str(), v.size(), s.mean, s.p50, s.p99);
      first = false;
    }
    std::printf("},\"all_mean_us\":%.2f}", stats(all).mean);
  }
  std::printf("}\n");
  return 0;
}

// Cold opens: the index cache emptied before each repetition (the files stay in the page cache).
int open_mode(const std::string& dir, int reps) {
  const auto paths = *resolve_index_paths(dir + "/shard-*");
  std::vector<double> parallel, sequential, whole_set, one;
  // The pass with r == -1 runs the full sequence but its times are dropped, so the first reading
  // of the files does not skew the means.
  for (int r = -1; r < reps; ++r) {
    const auto open_all = [&](std::size_t threads) {
      // Cleared before the clock starts, so that each open misses the cache and the cost of
      // emptying it is not measured.
      index_cache_global().clear();
      const double t0 = now_us();
      auto results = run_index_tasks<SharedCachedIndex>(
          paths.size(),
          [&](std::size_t i) { return open_cached_index(index_cache_global(), paths[i].string(), std::nullopt); },
          threads);
      // The clock stops before the results are checked; a failed open then throws and ends the
      // run.
      const double us = now_us() - t0;
      for (auto& res : results) {
        if (!res) throw std::runtime_error(res.error().text());
      }
      return us;
    };
    // The two initializers run in order, so the parallel opens are finished before the sequential
    // run empties the cache.
    const double p = open_all(0), s = open_all(1);
    // The sequential run leaves the shards cached; without this clear the search below would find
    // them already open.
    index_cache_global().clear();
    double t0 = now_us();
    top10(dir + "/shard-*", "default");
    const double w = now_us() - t0;
    index_cache_global().clear();
    t0 = now_us();
    top10(dir + "/one", "default");
    const double o = now_us() - t0;
    if (r >= 0) {
      parallel.push_back(p);
      sequential.push_back(s);
      whole_set.push_back(w);
      one.push_back(o);
    }
  }
  // Here s holds the times of opening shards on one thread, while w and o time a complete first
  // search, opening included, over the shards and the single index.
  const Stats p = stats(parallel), s = stats(sequential), w = stats(whole_set), o = stats(one);
  std::printf(
      "{\"mode\":\"open\",\"shards\":%zu,\"threads\":%zu,\"parallel_mean_us\":%.1f,\"parallel_p50_us\":%.1f,"
      "\"sequential_mean_us\":%.1f,\"sequential_p50_us\":%.1f,\"speedup\":%.2f,\"cold_search_mean_us\":%.1f,"
      "\"cold_one_index_search_mean_us\":%.1f}\n",
      paths.size(), index_task_threads(paths.size()), p.mean, p.p50, s.mean, s.p50, s.mean / p.mean, w.mean, o.mean);
  return 0;
}

}  // namespace

// Exits with 0 on success, 1 when an exception reaches here and 2 on a missing or unknown mode or
// too few arguments.
int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "index" && argc >= 4) {
      const std::size_t shards = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 8;
      const double t0 = now_us();
      const std::size_t docs = quarrix::bench::write_corpus_shards(argv[2], argv[3], shards);
      std::printf("{\"mode\":\"index\",\"docs\":%zu,\"shards\":%zu,\"seconds\":%.2f}\n", docs, shards,
                  (now_us() - t0) / 1e6);
      return 0;
    }
    if (mode == "query" && argc >= 5) return query_mode(argv[2], argv[3], std::atoi(argv[4]));
    if (mode == "open" && argc >= 4) return open_mode(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: see the head of multi_index_bench.cpp\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
