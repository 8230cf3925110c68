// Bundles of the reference corpus opened and searched through the index client: the index as a
// folder, as one local bundle, and as one bundle behind the RAM block cache or the temporary-file cache
// over a source that adds 10 ms per request (a stand-in for object storage); then opens of 1 to 16
// shard bundles on as many threads, and the cost of an index-cache hit. See README.md.
//
//   quarrix_client_bundle_bench <corpus.jsonl> <queries.txt> <work dir> [passes] [sections]
//
// sections: a comma-separated choice of "search", "open" and "hits" (all by default).
// The work dir keeps the index folders and bundles between runs (delete it to rebuild them).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <queue>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/corpus_shard.hpp"
#include "bench/common/fts_corpus.hpp"
#include "bench/common/result_check.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/local_file_source.hpp"
#include "quarrix-extension/quarrix-client/src/cache/cache_dir.hpp"
#include "quarrix-extension/quarrix-client/src/cache/cached_index_opener.hpp"
#include "quarrix-extension/quarrix-client/src/cache/query_for_index.hpp"
#include "quarrix-extension/quarrix-client/src/cache/s3_connector.hpp"
#include "quarrix-extension/quarrix-client/src/ram_cache/byte_range_cache.hpp"
#include "quarrix/src/query/bm25_statistics.hpp"
#include "quarrix/src/query/scoring_mode.hpp"

namespace {

using namespace quarrix;
using namespace quarrix::client;
namespace fs = std::filesystem;
using quarrix::bench::check;

// Slept once for each range read and once for each new connection.
constexpr auto kDelay = std::chrono::milliseconds(10);

double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Adds a fixed delay to every request of the inner source and counts the requests.
class DelayedSource final : public ByteSource {
 public:
  // Takes over the inner source and forwards lengths and reads to it unchanged; only the timing
  // differs.
  explicit DelayedSource(SharedByteSource inner) : inner_(std::move(inner)) {}
  std::string debug_text() const override { return "DelayedSource"; }
  IoResult<std::vector<std::uint8_t>> read_range(std::uint64_t s, std::uint64_t e) const override {
    // The sleep happens on the calling thread and under no lock, so requests made in parallel
    // overlap their delays while sequential ones add them up. That difference is what the parallel
    // measurements show.
    requests.fetch_add(1);
    std::this_thread::sleep_for(kDelay);
    return inner_->read_range(s, e);
  }
  std::uint64_t len() const override { return inner_->len(); }
  // Does nothing, so a hint costs no time and is not counted; bytes are delivered through
  // read_range alone.
  void prefetch(std::span<const SourceRange>) const override {}

  // Static because the sources are created inside the connector, out of reach of the measuring
  // code. It therefore sums over all sources, and search_section sets it to zero before each
  // location.
  static inline std::atomic<std::uint64_t> requests{0};

 private:
  SharedByteSource inner_;
};

// "s3://bench/<anything>/<file name>" is served from <bundle dir>/<file name>, with the delay. The
// version stands in for an entity tag: a rebuilt bundle never meets cache files of the earlier one.
void serve_bundles_from(const fs::path& bundle_dir) {
  // The directory is captured by value, since the connector is called long after this function has
  // returned.
  set_s3_connector([bundle_dir](const S3Url& url, const std::optional<S3ClientOptions>&) -> IoResult<S3Connection> {
    const fs::path path = bundle_dir / fs::path(url.key).filename();
    auto file = LocalFileSource::open(path);
    if (!file) return io_fail(file.error());
    std::error_code ec;
    // Modification time and length are hashed together into 16 hex digits, which with the
    // terminator fill the 17 bytes of `version`. The error_code overload keeps a failed lookup
    // from throwing.
    const auto stamp = fs::last_write_time(path, ec).time_since_epoch().count();
    char version[17];
    std::snprintf(version, sizeof version, "%016llx",
                  static_cast<unsigned long long>(fnv1a64(std::to_string(stamp) + "/" + std::to_string((*file)->len()))));
    // This delay is not added to DelayedSource::requests, so the printed number of requests covers
    // range reads only.
    std::this_thread::sleep_for(kDelay);  // the HEAD request
    return S3Connection(std::make_shared<DelayedSource>(std::move(*file)), version);
  });
}

// Runs the Python packer through the shell and waits for it. The paths are put in single quotes so
// that spaces in them survive, and a nonzero exit status becomes an exception that carries the
// command.
void pack(const fs::path& folder, const fs::path& bundle) {
  const fs::path packer = fs::path(QX_BUNDLE_PACKER);
  const std::string cmd = "/usr/bin/python3 '" + packer.string() + "' pack '" + folder.string() + "' '" +
                          bundle.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("packing failed: " + cmd);
}

// The folder of one index and its bundle, written once.
void prepare(const fs::path& work, const std::vector<bench::CorpusDoc>& docs) {
  // The bundle is made last, after its folder has been written, so finding it is taken to mean
  // that both are complete and the whole step is skipped.
  const auto make = [&](const std::string& name, std::size_t begin, std::size_t end) {
    const fs::path bundle = work / "bundles" / (name + ".bundle");
    if (fs::exists(bundle)) return;
    const fs::path folder = work / "folders" / name;
    bench::write_corpus_shard(folder, docs, begin, end);
    fs::create_directories(bundle.parent_path());
    pack(folder, bundle);
  };
  make("whole", 0, docs.size());
  for (std::size_t n : {8u, 16u}) {
    for (std::size_t i = 0; i < n; ++i) {
      // Multiplying before dividing spreads the remainder and leaves no gap or overlap: 100
      // documents in 8 shards give [0, 12), [12, 25) and so on up to [87, 100).
      make("s" + std::to_string(n) + "-" + std::to_string(i), docs.size() * i / n, docs.size() * (i + 1) / n);
    }
  }
}

// Each line holds a category, a tab and the words of the query; blank lines and those starting
// with # are skipped. The category decides the query syntax that is put around the words.
std::vector<std::string> load_queries(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Without a tab, find returns npos: the category is then the whole line, and tab + 1 wraps to
    // 0, so the whole line also becomes the words and normally runs as a plain query.
    const auto tab = line.find('\t');
    const std::string cat = line.substr(0, tab);
    std::istringstream words(line.substr(tab + 1));
    std::vector<std::string> terms;
    for (std::string w; words >> w;) terms.push_back(w);
    std::string text;
    // "and2" with the words "new york" becomes `+new +york`, "phrase" becomes the same words in
    // double quotes, and other categories keep the words joined by spaces.
    for (const auto& t : terms) text += (text.empty() ? "" : " ") + (cat == "and2" ? "+" + t : t);
    if (cat == "phrase") text = "\"" + text + "\"";
    out.push_back(text);
  }
  return out;
}

// Top 10 by BM25 and the stored document of each hit; returns a checksum of the hits.
double top10_with_stored(const CachedIndex& index, const Query& query) {
  // Collects the hits of all segments in one heap, then reads their stored documents, so the
  // timing covers both the search and the fetch.
  const Searcher searcher = index.reader.searcher();
  const SearcherStatistics statistics(searcher);
  // Weight and statistics are built once from the whole searcher and used for each segment, which
  // makes the scores comparable within the shared heap.
  auto weight = check(query.weight(ScoringMode::enabled(searcher, statistics)), "weight");
  using Hit = std::pair<Score, std::pair<std::uint32_t, DocId>>;
  // std::greater turns this into a min-heap: the top is the weakest hit kept, which is the one to
  // drop when an eleventh arrives.
  std::priority_queue<Hit, std::vector<Hit>, std::greater<>> top;
  for (std::uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    // Minus infinity until ten hits are held, then the tenth best score. It starts each segment
    // and is returned after each hit, so pruning tightens as better hits come in and carries over
    // from one segment to the next.
    const auto threshold = [&] { return top.size() == 10 ? top.top().first : -INFINITY; };
    check(weight->for_each_pruning(threshold(), searcher.segment_reader(ord),
                                   [&](DocId d, Score s) {
                                     top.emplace(s, std::make_pair(ord, d));
                                     if (top.size() > 10) top.pop();
                                     return threshold();
                                   }),
          "search");
  }
  double sum = 0;
  // Hits leave the heap from the lowest score up, so the floating-point sum is built in a fixed
  // order. Score and document length both go in, so a different hit or a different stored document
  // shows up in the checksum.
  for (; !top.empty(); top.pop()) {
    const auto& [score, address] = top.top();
    auto bytes = check(searcher.store_reader(address.first).get_document_bytes(address.second), "stored document");
    sum += score + static_cast<double>(bytes.len());
  }
  return sum;
}

// Mean microseconds per query over one pass of all queries.
double query_pass(const CachedIndex& index, const std::vector<std::string>& queries, double* checksum) {
  const double t0 = now_us();
  for (const auto& text : queries) {
    // Parsing is inside the timed region and uses the schema and tokenizers of the opened index.
    auto query = check(parse_query_for_index(index.index.schema(), index.index.tokenizers(), text), "parse");
    *checksum += top10_with_stored(index, *query);
  }
  return (now_us() - t0) / static_cast<double>(queries.size());
}

// Overrides an environment variable for the current scope; a null value unsets it. The destructor
// puts the old value back, or unsets the variable if there was none.
struct Env {
  Env(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because a later setenv may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

void search_section(const fs::path& work, const std::vector<std::string>& queries, int passes) {
  std::printf("== 200 queries, top 10 with stored documents (mean us per query; warm = best of %d passes)\n", passes);
  std::printf("%-44s %10s %10s %10s %9s\n", "location", "open ms", "cold", "warm", "requests");
  // Gives each measurement its own cache directory and the remote ones their own URL, so none
  // starts with blocks left by another.
  static int run = 0;
  const auto measure = [&](const std::string& label, const std::string& location, const char* disable_tmp) {
    // The two overrides are declared before the cache and so destroyed after it: the environment
    // still points at this run's settings while the cache is torn down.
    Env tmp("QUARRIX_DISABLE_TMP_CACHE", disable_tmp);
    Env base("QUARRIX_CACHE_DIR", (work / "tmp-cache" / std::to_string(++run)).c_str());
    OpenedIndexCache cache;
    // Set to zero before the open, so the printed count covers the open, the cold pass and the
    // warm passes together.
    DelayedSource::requests = 0;
    const double t0 = now_us();
    auto index = check(open_cached_index(cache, location, std::nullopt), "open");
    const double open_ms = (now_us() - t0) / 1000.0;
    double checksum = 0;
    // The first pass over a newly opened index, which also pays for filling the caches.
    const double cold = query_pass(*index, queries, &checksum);
    // The checksum keeps adding up over the cold and warm passes. Each location runs the same
    // number of them, so equal checksums mean the locations returned matching results.
    double warm = 1e300;
    for (int p = 0; p < passes; ++p) warm = std::min(warm, query_pass(*index, queries, &checksum));
    std::printf("%-44s %10.1f %10.1f %10.1f %9llu   (checksum %.0f)\n", label.c_str(), open_ms, cold, warm,
                static_cast<unsigned long long>(DelayedSource::requests.load()), checksum);
    std::fflush(stdout);
  };
  measure("folder", (work / "folders" / "whole").string(), nullptr);
  measure("local bundle", (work / "bundles" / "whole.bundle").string(), nullptr);
  // Unique locations: the process-wide RAM cache starts cold for each.
  measure("10 ms source, temporary-file cache", "s3://bench/r" + std::to_string(run) + "/whole.bundle", nullptr);
  // The URL is built before measure raises `run`, so this one carries r3 where the call above had
  // r2. The "1" turns the temporary-file cache off, which leaves the RAM cache to serve the
  // blocks.
  measure("10 ms source, RAM cache", "s3://bench/r" + std::to_string(run) + "/whole.bundle", "1");
  const auto c = ram_cache_global()->counters();
  std::printf("RAM cache: block %llu B, hits %llu, misses %llu, fetches %llu, parallel fetches %llu\n",
              static_cast<unsigned long long>(c.block_size), static_cast<unsigned long long>(c.hits),
              static_cast<unsigned long long>(c.misses), static_cast<unsigned long long>(c.fetches),
              static_cast<unsigned long long>(c.parallel_fetches));
}

// Opens `locations` into a new cache: all on one thread, or one thread each.
double open_all_ms(const std::vector<std::string>& locations, bool parallel) {
  // A new cache per call makes each open a real one. It is destroyed after the result has been
  // computed, so its teardown is not timed.
  OpenedIndexCache cache;
  const double t0 = now_us();
  if (!parallel) {
    for (const auto& l : locations) check(open_cached_index(cache, l, std::nullopt), "open");
  } else {
    std::vector<std::thread> threads;
    for (const auto& l : locations) {
      // The threads share one cache by reference, which the joins below keep alive long enough,
      // while each thread owns a copy of its location.
      threads.emplace_back([&cache, l] { check(open_cached_index(cache, l, std::nullopt), "open"); });
    }
    // The clock is read after the last join, so the result is the time until the slowest open is
    // done.
    for (auto& t : threads) t.join();
  }
  return (now_us() - t0) / 1000.0;
}

// Times N = 1 to 16 shards, each sequentially and in parallel, from local files and from the
// delayed source.
void open_section(const fs::path& work) {
  std::printf("\n== open_cached_index of N shard bundles (of 16), cache emptied: ms (best of 3)\n");
  std::printf("%4s %12s %12s %8s %14s %14s %8s\n", "N", "local seq", "local par", "speedup", "10ms seq", "10ms par",
              "par/one");
  Env tmp("QUARRIX_DISABLE_TMP_CACHE", "1");
  static int run = 0;
  double one_delayed = 0;
  for (std::size_t n = 1; n <= 16; ++n) {
    // Every call raises `run`, so each remote repetition uses a URL prefix not seen before and
    // can't be answered from the process-wide RAM cache. Local paths stay the same each time.
    const auto locations = [&](bool remote) {
      std::vector<std::string> out;
      ++run;
      for (std::size_t i = 0; i < n; ++i) {
        // Shards of the 16-way split are used for every N, so the work per bundle stays about
        // equal and only the number of bundles grows.
        const std::string name = "s16-" + std::to_string(i) + ".bundle";
        out.push_back(remote ? "s3://bench/open" + std::to_string(run) + "/" + name
                             : (work / "bundles" / name).string());
      }
      return out;
    };
    double seq = 1e300, par = 1e300, dseq = 1e300, dpar = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
      seq = std::min(seq, open_all_ms(locations(false), false));
      par = std::min(par, open_all_ms(locations(false), true));
      dseq = std::min(dseq, open_all_ms(locations(true), false));
      dpar = std::min(dpar, open_all_ms(locations(true), true));
    }
    // The parallel time for a single bundle is the base of the last column. If one takes 40 ms and
    // sixteen take 48 ms, the column shows 1.20; a value near 1 means the delays overlap almost
    // completely.
    if (n == 1) one_delayed = dpar;
    std::printf("%4zu %12.2f %12.2f %8.2f %14.1f %14.1f %8.2f\n", n, seq, par, seq / par, dseq, dpar, dpar / one_delayed);
    std::fflush(stdout);
  }
}

// Measures repeated opens of one location that is already in the index cache, for three kinds of
// location.
void hit_section(const fs::path& work) {
  std::printf("\n== index cache hits (ns per open_cached_index)\n");
  Env base("QUARRIX_CACHE_DIR", (work / "tmp-cache" / "hits").c_str());
  OpenedIndexCache cache;
  // The connector installed by serve_bundles_from ignores the options, so this row reaches the
  // same bundle as the one without credentials.
  const S3ClientOptions options{plat::SecretString("key-id"), plat::SecretString("secret"), std::nullopt, "us-east-1",
                                std::nullopt, std::nullopt, std::nullopt};
  const std::string remote = "s3://bench/hits/s16-0.bundle";
  const std::string local = (work / "bundles" / "s16-0.bundle").string();
  for (const auto& [label, location, opts] :
       {std::tuple{"s3:// key", remote, std::optional<S3ClientOptions>()},
        std::tuple{"s3:// key with credentials", remote, std::optional<S3ClientOptions>(options)},
        std::tuple{"local bundle (canonical path each time)", local, std::optional<S3ClientOptions>()}}) {
    // The first open happens outside the timer and fills the cache, so the loop below measures
    // hits alone.
    check(open_cached_index(cache, location, opts), "open");
    constexpr int kHits = 200000;
    double best = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
      const double t0 = now_us();
      for (int i = 0; i < kHits; ++i) check(open_cached_index(cache, location, opts), "hit");
      // Microseconds for the whole loop become nanoseconds per call: 100,000 us over 200,000 calls
      // is 500 ns.
      best = std::min(best, (now_us() - t0) * 1000.0 / kHits);
    }
    std::printf("%-44s %8.0f\n", label, best);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <corpus.jsonl> <queries.txt> <work dir> [passes] [search,open,hits]\n", argv[0]);
    return 2;
  }
  try {
    const fs::path work = argv[3];
    // atoi gives 0 for text that is not a number, and max lifts that to 1. With no pass at all the
    // warm column would print its starting value of 1e300.
    const int passes = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    const std::string sections = argc > 5 ? argv[5] : "search,open,hits";
    const auto wanted = [&](const char* name) { return sections.find(name) != std::string::npos; };
    // This is the last bundle prepare writes, so its presence means the others exist too. After an
    // interrupted run prepare starts again and skips the bundles already there.
    if (!fs::exists(work / "bundles" / "s16-15.bundle")) {
      std::printf("indexing and packing the corpus into %s ...\n", work.c_str());
      std::fflush(stdout);
      prepare(work, bench::load_corpus(argv[1]));
    }
    // Cache directories are numbered from 1 in each process, so files left by an earlier run would
    // turn the cold passes into warm ones.
    fs::remove_all(work / "tmp-cache");
    serve_bundles_from(work / "bundles");
    if (wanted("search")) search_section(work, load_queries(argv[2]), passes);
    if (wanted("open")) open_section(work);
    if (wanted("hits")) hit_section(work);
    fs::remove_all(work / "tmp-cache");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
