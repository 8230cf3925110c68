// The index client over S3 objects served by s3rver on 127.0.0.1 (see README.md).
//
//   quarrix_s3_bench object [MiB, default 256]
//       ranged reads of one S3 source (1 B, 64 KiB, 4 MiB on 1 and 8 threads), and 64 KiB reads
//       through the RAM block cache, cold and hit, beside pread and memcpy of the same sizes
//   quarrix_s3_bench files <corpus.jsonl> <work dir>
//       the corpus bundle behind local cache files: first read of every file, hits, a reopen in a
//       second process (requests counted), beside pread of the cache files
//   quarrix_s3_bench queries <corpus.jsonl> <work dir> <queries.txt> <local|files|ram|direct> [passes]
//       the reference queries, top 10, over the bundle opened through one assembly: cold (first
//       pass after opening) and warm (later passes)
//
// The corpus index and its bundle are built once into the work directory and reused.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <queue>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/query_file.hpp"
#include "bench/quarrix-query/corpus_index.hpp"
#include "platform/testing/node_peer.hpp"
#include "platform/testing/run_process.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/bundle_directory.hpp"
#include "quarrix-extension/quarrix-client/src/cache/bundle_source_opener.hpp"
#include "quarrix-extension/quarrix-client/src/cache/caching_bundle_directory.hpp"
#include "quarrix-extension/quarrix-client/src/cache/s3_connector.hpp"
#include "quarrix-extension/quarrix-client/src/ram_cache/caching_byte_source.hpp"
#include "quarrix-extension/quarrix-client/src/s3_source/s3_source.hpp"
#include "quarrix-extension/quarrix-client/src/s3_source/s3_task.hpp"
#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/bm25_statistics.hpp"
#include "quarrix/src/query/boolean_query/boolean_query.hpp"
#include "quarrix/src/query/phrase_query/phrase_query.hpp"
#include "quarrix/src/query/scoring_mode.hpp"
#include "quarrix/src/query/term_query.hpp"

namespace {

using namespace quarrix;
using namespace quarrix::client;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The server is started with this bucket and each request goes to it; kLocation spells the same
// name out and has to change with it.
constexpr const char* kBucket = "bench";

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

// Unwraps a result or throws. The error type picks the text at compile time: IoError and
// QuarrixError add their own message, any other type leaves just `what`.
template <typename T, typename E>
T check(tl::expected<T, E> r, const std::string& what) {
  if (!r) {
    if constexpr (std::is_same_v<E, IoError>) die(what + ": " + r.error().message());
    else if constexpr (std::is_same_v<E, QuarrixError>) die(what + ": " + r.error().text());
    else die(what);
  }
  return std::move(*r);
}

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// Takes the samples by value because it sorts them; callers keep their order. The rank is counted
// from 1, so 48 samples at p = 99 give ceil(47.52) = 48, the slowest one.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto k = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::max<std::size_t>(k, 1) - 1];
}

// The settings for s3rver on 127.0.0.1:`port` (it takes the key id S3RVER with the secret S3RVER).
S3ClientOptions options_for_port(int port) {
  S3ClientOptions o;
  o.key_id = plat::SecretString("S3RVER");
  o.secret = plat::SecretString("S3RVER");
  o.region = "us-east-1";
  o.endpoint = "127.0.0.1:" + std::to_string(port);
  // Path style keeps the bucket in the URL path. The endpoint is a bare IP address and port, where
  // a bucket name could not be put in front as a host name.
  o.url_style = "path";
  o.use_ssl = false;
  return o;
}

// s3rver alone (no checking front), with the bucket "bench".
struct Storage {
  explicit Storage(const fs::path& dir) {
    // The data directory has to exist before the server is told to serve from it.
    fs::create_directories(dir / "data");
    peer.start(NODE_BIN, {std::string(PEERS_DIR) + "/s3/front.js", "--direct", "--dir", (dir / "data").string(),
                          "--buckets", kBucket});
    // Port 0 stands for a server that did not come up, so nobody builds client options from it.
    if (peer.port() == 0) die("s3rver did not start");
  }
  S3ClientOptions options() const { return options_for_port(peer.port()); }
  // Builds a client for this one upload, which takes the whole object from memory.
  void put(const std::string& key, const std::vector<std::uint8_t>& bytes) const {
    auto handle = check(build_s3_client(options()), "client");
    auto p = handle.client.put_object(kBucket, key, bytes);
    if (!p) die("put: " + p.error().describe());
  }
  // options() reads the port from here, and run_files also hands it to its second process, so this
  // object must live as long as anyone reads from the bucket.
  plat::testing::NodePeer peer;
};

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts the ranged reads that reach the wrapped source.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(SharedByteSource inner) : inner_(std::move(inner)) {}
  std::string debug_text() const override { return inner_->debug_text(); }
  // An empty range is passed on without being counted, so the counter stands for reads that ask
  // for bytes.
  IoResult<std::vector<std::uint8_t>> read_range(std::uint64_t start, std::uint64_t end) const override {
    if (start < end) ++reads;
    return inner_->read_range(start, end);
  }
  std::uint64_t len() const override { return inner_->len(); }
  // Prefetches go straight through and leave the counter alone.
  void prefetch(std::span<const SourceRange> r) const override { inner_->prefetch(r); }
  // Mutable because read_range is const, and atomic so that concurrent readers do not lose counts.
  mutable std::atomic<int> reads{0};

 private:
  SharedByteSource inner_;
};

// ---- object ---------------------------------------------------------------------------------------

struct ReadFigures {
  // Throughput over the whole run, and the median and 99th percentile of the single reads in
  // microseconds.
  double mb_s, p50, p99;
};

// Each of `threads` threads reads its share of `ranges` through `read`; per-read latencies in µs.
template <typename Read>
ReadFigures timed_reads(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, unsigned threads,
                        Read read) {
  // One list per thread, so recording a latency needs no lock.
  std::vector<std::vector<double>> lat(threads);
  std::atomic<std::size_t> next{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference and outlives them through the join.
    pool.emplace_back([&, t] {
      // Each thread claims the next unread index, so a range is read exactly once and a fast
      // thread takes more of them. The loop ends when the claimed index passes the end.
      for (std::size_t i; (i = next++) < ranges.size();) {
        const auto s = Clock::now();
        read(ranges[i].first, ranges[i].second);
        lat[t].push_back(us_since(s));
      }
    });
  }
  // The latency lists may be read only after the join.
  for (auto& p : pool) p.join();
  const double wall = us_since(t0);
  std::vector<double> all;
  double bytes = 0;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  for (const auto& r : ranges) bytes += static_cast<double>(r.second - r.first);
  // Bytes per microsecond equal 10^6 bytes per second: 65536 bytes in 100 µs come out as 655.4
  // MB/s. The wall time includes starting and joining the threads.
  return {bytes / wall, percentile(all, 50), percentile(all, 99)};
}

// Measures one object in layers: the S3 source alone, the RAM cache over it, then pread and memcpy
// as the floor. The same random bytes back all of them, so the rows of one size compare directly.
int run_object(std::uint64_t mib) {
  plat::testing::TempDir dir;
  Storage storage(dir.path());
  // 256 MiB become 268435456 bytes; the length is a multiple of 8, so the fill loop below leaves
  // no tail.
  const std::uint64_t len = mib << 20;
  std::vector<std::uint8_t> data(len);
  // A fixed seed gives the same object on each run.
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  storage.put("object", data);
  const auto source = check(s3_head_object(kBucket, "object", storage.options()), "connect");
  // The same bytes in a local file (page cache) for the pread anchor.
  const fs::path local = dir.path() / "object.bin";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is opened for reading.
  std::ofstream(local, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(len));
  const int fd = ::open(local.c_str(), O_RDONLY);
  std::printf("object %llu MiB on s3rver, %u runtime workers\n", static_cast<unsigned long long>(mib),
              (*s3_runtime())->worker_count());

  // Draws n ranges of one size. The modulus puts the start at len - size at the latest, so no
  // range runs past the end of the object.
  auto ranges_of = [&](std::uint64_t size, std::size_t n, unsigned seed) {
    std::mt19937_64 r(seed);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t start = r() % (len - size + 1);
      out.emplace_back(start, start + size);
    }
    return out;
  };
  std::printf("\n%-34s %10s %10s %10s\n", "S3 source ranged reads", "MB/s", "p50 us", "p99 us");
  // The 4 MiB row uses fewer reads because each one moves much more data.
  struct Size {
    const char* name;
    std::uint64_t bytes;
    std::size_t n;
  } sizes[] = {{"1 B", 1, 400}, {"64 KiB", 64 << 10, 400}, {"4 MiB", 4 << 20, 48}};
  for (const auto& size : sizes) {
    // One list per size, shared by the warm-up and both thread counts, so the rows differ in
    // concurrency alone.
    const auto ranges = ranges_of(size.bytes, size.n, 7);
    auto read = [&](std::uint64_t a, std::uint64_t b) {
      if (!s3_get_range(*source, a, b)) die("read");
    };
    timed_reads(ranges, 8, read);  // once unmeasured: s3rver then serves these ranges from the page cache
    for (unsigned threads : {1u, 8u}) {
      const auto f = timed_reads(ranges, threads, read);
      const std::string label =
          std::string(size.name) + ", " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
      std::printf("%-34s %10.1f %10.1f %10.1f\n", label.c_str(), f.mb_s, f.p50, f.p99);
    }
  }

  // 64 KiB reads through the RAM cache with its default block size (4 MiB): cold reads each touch a
  // block not yet fetched; hits read blocks already held.
  auto cache = std::make_shared<ByteRangeCache>(RamCacheSettings{});
  // Reads go to the block cache first and fall back to the same S3 source measured above.
  const CachingByteSource cached(source, cache, s3_source_id("s3://bench/object", *source));
  const std::uint64_t block = cache->block_size();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cold;
  // One read per block, each in a block of its own, leaving out the last one. A 256 MiB object has
  // 64 blocks of 4 MiB, so the cap of 48 ends the loop.
  for (std::uint64_t b = 0; b + 1 < len / block && cold.size() < 48; b += 1) {
    // The offset varies from block to block but stays 64 KiB short of the block's end, so a read
    // never touches a second block. For b = 1 the start is 4194304 + 7919 = 4202223.
    const std::uint64_t start = b * block + (b * 7919 % (block - (64 << 10)));
    cold.emplace_back(start, start + (64 << 10));
  }
  const auto hits_ranges = [&] {
    std::mt19937_64 r(11);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (int i = 0; i < 20000; ++i) {
      const auto& c = cold[r() % cold.size()];
      // Rounds the cold read's start down to its block: 4202223 gives 4194304. Picking from `cold`
      // makes sure the block was fetched before, and the random offset again keeps the read inside
      // it.
      const std::uint64_t base = c.first / block * block;
      const std::uint64_t start = base + r() % (block - (64 << 10));
      out.emplace_back(start, start + (64 << 10));
    }
    return out;
  }();
  auto via_cache = [&](std::uint64_t a, std::uint64_t b) {
    if (!cached.read_range(a, b)) die("cached read");
  };
  // The pread and memcpy lambdas each write into one shared buffer, so they may run on one thread
  // only.
  std::vector<std::uint8_t> buf(64 << 10);
  auto via_pread = [&](std::uint64_t a, std::uint64_t b) {
    if (::pread(fd, buf.data(), b - a, static_cast<off_t>(a)) != static_cast<ssize_t>(b - a)) die("pread");
  };
  std::vector<std::uint8_t> copy(64 << 10);
  auto via_memcpy = [&](std::uint64_t a, std::uint64_t b) { std::memcpy(copy.data(), data.data() + a, b - a); };
  std::printf("\n%-34s %10s %10s %10s\n", "64 KiB reads, RAM cache (4 MiB blocks)", "MB/s", "p50 us", "p99 us");
  // Has to run once and before the hit rows: it is what fills the cache, and a second pass over
  // these ranges would no longer be cold.
  const auto c = timed_reads(cold, 1, via_cache);
  std::printf("%-34s %10.1f %10.1f %10.1f\n", "cold (one 4 MiB fetch each)", c.mb_s, c.p50, c.p99);
  for (unsigned threads : {1u, 8u}) {
    const auto h = timed_reads(hits_ranges, threads, via_cache);
    const std::string label = "hit, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    std::printf("%-34s %10.1f %10.2f %10.2f\n", label.c_str(), h.mb_s, h.p50, h.p99);
  }
  // The pread and memcpy rows read the very ranges of the hit rows, so the differences are the
  // cost of the cache path.
  const auto p = timed_reads(hits_ranges, 1, via_pread);
  std::printf("%-34s %10.1f %10.2f %10.2f\n", "pread of a local copy, 1 thread", p.mb_s, p.p50, p.p99);
  const auto m = timed_reads(hits_ranges, 1, via_memcpy);
  std::printf("%-34s %10.1f %10.2f %10.2f\n", "memcpy, 1 thread", m.mb_s, m.p50, m.p99);
  ::close(fd);
  return 0;
}

// ---- the corpus bundle ----------------------------------------------------------------------------

// The corpus index and its bundle in `work`, built on first use.
fs::path corpus_bundle(const std::string& corpus, const fs::path& work) {
  const fs::path bundle = work / "corpus.bundle";
  // Only the bundle's existence is checked, not which corpus it came from, so a work directory
  // belongs to one corpus and must be emptied for another.
  if (fs::exists(bundle)) return bundle;
  // An index directory can be left behind by a build that stopped before its bundle was in place;
  // the new build must not start on top of it.
  fs::remove_all(work / "corpus-index");
  const auto stats = bench::build_corpus_index(corpus, (work / "corpus-index").string());
  std::fprintf(stderr, "indexed %zu documents in %.1f s\n", stats.docs, stats.seconds);
  const auto r = plat::testing::run_process(
      "/usr/bin/python3", {std::string(PEERS_DIR) + "/bundle/pack_bundle.py", "pack", (work / "corpus-index").string(),
                           (work / "corpus.bundle.tmp").string()});
  if (r.status != 0) die("packing failed: " + r.err);
  // Packing writes under a temporary name, and the rename comes after its status was checked, so
  // the final name never stands for a half-written bundle.
  fs::rename(work / "corpus.bundle.tmp", bundle);
  return bundle;
}

// Names the bundle to the cache directory. Both processes pass this same string along with the
// object's version id, which lets the second one find the copies of the first.
const std::string kLocation = "s3://bench/corpus.bundle";

struct FileReport {
  // first_us is the time of one pass; the other two are averages per pass over the repetitions.
  double first_us = 0, hit_us = 0, pread_us = 0;
  std::uint64_t bytes = 0;
};

// Opens the bundle through the local cache files and reads every file whole once (first use of a
// handle) and then again (hits); `reads` counts the ranged reads that reached S3.
FileReport read_all_files(const Storage& storage, int* reads, int reps) {
  auto s3 = check(s3_head_object(kBucket, "corpus.bundle", storage.options()), "connect");
  // Wrapped before the footer is read, so that read counts as well.
  auto counting = std::make_shared<CountingSource>(s3);
  auto bundle = check(read_bundle_footer(counting), "footer");
  // Taken before the bundle is moved into the directory, because the loops below still need names
  // and ranges.
  auto files = bundle.files;
  auto dir = check(CachingBundleDirectory::create(BundleDirectory(std::move(bundle)), kLocation, s3->version_id()),
                   "cache dir");
  FileReport report;
  std::vector<SharedFileHandle> handles;
  // The timer starts after connecting and opening the directory, so it covers opening the handles
  // and reading through them.
  auto t0 = Clock::now();
  for (const auto& [name, range] : *files) {
    auto handle = dir->get_file_handle(name);
    if (!handle) die("open " + name);
    if (!(*handle)->read_bytes({0, (*handle)->len()})) die("read " + name);
    // Kept so that the hit passes reuse these handles and measure reading without opening.
    handles.push_back(*handle);
    report.bytes += range.length;
  }
  report.first_us = us_since(t0);
  t0 = Clock::now();
  for (int r = 0; r < reps; ++r) {
    for (const auto& h : handles) {
      if (!h->read_bytes({0, h->len()})) die("read");
    }
  }
  report.hit_us = us_since(t0) / reps;
  // pread of the same cache files into one buffer.
  std::vector<std::uint8_t> buf;
  t0 = Clock::now();
  for (int r = 0; r < reps; ++r) {
    for (const auto& [name, range] : *files) {
      const int fd = ::open((dir->cache_dir() / name).c_str(), O_RDONLY);
      if (fd < 0) continue;
      // The buffer keeps its capacity between files, so later passes do not allocate again.
      buf.resize(range.length);
      if (::pread(fd, buf.data(), range.length, 0) != static_cast<ssize_t>(range.length)) die("pread " + name);
      ::close(fd);
    }
  }
  report.pread_us = us_since(t0) / reps;
  *reads = counting->reads.load();
  return report;
}

// Measures reading the bundle through local cache files: a first read into an empty cache,
// repeated reads, plain pread of the copies, then a fresh process on the same cache directory.
int run_files(const std::string& corpus, const fs::path& work, const char* self) {
  const fs::path bundle = corpus_bundle(corpus, work);
  plat::testing::TempDir dir;
  Storage storage(dir.path());
  storage.put("corpus.bundle", file_bytes(bundle));
  const fs::path cache = work / "cache-files";
  // Copies from an earlier run would turn the first read into a hit. The environment variable
  // below is set before any directory is opened, and the second process sets the same path.
  fs::remove_all(cache);
  ::setenv("QUARRIX_CACHE_DIR", cache.c_str(), 1);
  const auto size = fs::file_size(bundle);
  std::printf("corpus bundle %.1f MiB on s3rver, local cache files in %s\n", static_cast<double>(size) / (1 << 20),
              cache.c_str());

  int reads = 0;
  const auto first = read_all_files(storage, &reads, 5);
  std::printf("\n%-44s %10s %10s %8s\n", "every file of the bundle, whole", "ms", "MB/s", "GETs");
  // Prints one table row; a negative request count leaves that column blank, for rows where
  // requests are not reported.
  auto row = [](const char* what, double us, std::uint64_t bytes, int gets) {
    std::printf("%-44s %10.2f %10.1f %8s\n", what, us / 1000, static_cast<double>(bytes) / us,
                gets < 0 ? "" : std::to_string(gets).c_str());
  };
  // The count includes the footer read made while opening the bundle.
  row("first read (fetch and write the copies)", first.first_us, first.bytes, reads);
  row("hit (same handles)", first.hit_us, first.bytes, -1);
  row("pread of the cache files", first.pread_us, first.bytes, -1);

  // A second process: connects anew (one HEAD), reads the footer (one GET) and finds every copy.
  const std::string port = std::to_string(storage.peer.port());
  // Starts this same program in the internal mode files-reopen. The server belongs to this
  // process, so `storage` has to stay alive until the child ends.
  const auto r = plat::testing::run_process(self, {"files-reopen", work.string(), port});
  if (r.status != 0) die("second process: " + r.err);
  // The child's rows continue the table printed above.
  std::fputs(r.out.c_str(), stdout);
  return 0;
}

// The second process of run_files, on the parent's s3rver.
int run_files_reopen(const fs::path& work, int port) {
  ::setenv("QUARRIX_CACHE_DIR", (work / "cache-files").c_str(), 1);
  // Covers all it takes to be ready to read: the HEAD request, the footer and opening the cache
  // directory.
  const auto t0 = Clock::now();
  auto s3 = check(s3_head_object(kBucket, "corpus.bundle", options_for_port(port)), "connect");
  auto counting = std::make_shared<CountingSource>(s3);
  auto bundle = check(read_bundle_footer(counting), "footer");
  auto files = bundle.files;
  auto dir = check(CachingBundleDirectory::create(BundleDirectory(std::move(bundle)), kLocation, s3->version_id()),
                   "cache dir");
  const double open_us = us_since(t0);
  std::uint64_t bytes = 0;
  // This pass opens each handle inside the timed span, as the first read in the parent does.
  const auto t1 = Clock::now();
  for (const auto& [name, range] : *files) {
    auto handle = dir->get_file_handle(name);
    if (!handle || !(*handle)->read_bytes({0, (*handle)->len()})) die("read " + name);
    bytes += range.length;
  }
  const double read_us = us_since(t1);
  // Again in this process: what is left of the first pass is the first touch of new memory.
  std::vector<SharedFileHandle> handles;
  // These handles are opened before the timer starts, so the next figure is reading alone.
  for (const auto& [name, range] : *files) handles.push_back(*dir->get_file_handle(name));
  const auto t2 = Clock::now();
  for (const auto& h : handles) {
    if (!h->read_bytes({0, h->len()})) die("read");
  }
  const double again_us = us_since(t2);
  std::printf("%-44s %10.2f %10s %8s\n", "second process: connect, footer, cache dir", open_us / 1000, "",
              ("1 HEAD+" + std::to_string(counting->reads.load())).c_str());
  // Subtracting the footer read leaves the requests made for file contents; 0 means that the
  // copies served them all.
  std::printf("%-44s %10.2f %10.1f %8d\n", "second process: every file from the copies", read_us / 1000,
              static_cast<double>(bytes) / read_us, counting->reads.load() - 1);
  // The counter runs on over both passes, so this number includes requests of the pass before.
  std::printf("%-44s %10.2f %10.1f %8d\n", "second process: every file again", again_us / 1000,
              static_cast<double>(bytes) / again_us, counting->reads.load() - 1);
  return 0;
}

// ---- queries --------------------------------------------------------------------------------------

using Q = bench::QueryLine;

// Turns a query line into an engine query: single terms, phrases with consecutive positions, and2
// as a conjunction. Any category not named here falls through to a disjunction, so the result is
// never null.
std::unique_ptr<Query> build_query(const Q& q) {
  const Field text{0};
  // Field 0 is the single field of the corpus index. Frequencies are enough for BM25 here; phrases
  // build their terms separately.
  auto term = [&](const std::string& w) {
    return std::make_unique<TermQuery>(Term::from_field_text(text, w), RecordOption::WithFreqs);
  };
  if (q.cat == "common" || q.cat == "rare") return term(q.terms.at(0));
  if (q.cat == "phrase") {
    std::vector<PhraseTerm> terms;
    for (std::size_t i = 0; i < q.terms.size(); ++i) terms.emplace_back(i, Term::from_field_text(text, q.terms[i]));
    return std::make_unique<PhraseQuery>(check(PhraseQuery::create(std::move(terms)), "phrase"));
  }
  std::vector<std::unique_ptr<Query>> terms;
  for (const auto& t : q.terms) terms.push_back(term(t));
  if (q.cat == "and2") return std::make_unique<BooleanQuery>(BooleanQuery::all_must(std::move(terms)));
  return std::make_unique<BooleanQuery>(BooleanQuery::all_should(std::move(terms)));
}

// Top 10 by BM25; returns a checksum of the hits so that every assembly can be compared.
double top10(const Searcher& searcher, const Query& query) {
  const SearcherStatistics statistics(searcher);
  auto weight = check(query.weight(ScoringMode::enabled(searcher, statistics)), "weight");
  // A min-heap: top() is the weakest of the hits kept, which makes it both the entry to drop and
  // the bar for new ones.
  std::priority_queue<std::pair<Score, DocId>, std::vector<std::pair<Score, DocId>>, std::greater<>> top;
  // Returned to the engine after each hit, and passed in again for the next segment. Until ten
  // hits are held it is minus infinity and prunes nothing.
  auto threshold = [&] { return top.size() == 10 ? top.top().first : -INFINITY; };
  double sum = 0;
  for (std::uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    auto done = weight->for_each_pruning(threshold(), searcher.segment_reader(ord), [&](DocId d, Score s) {
      top.emplace(s, d);
      if (top.size() > 10) top.pop();
      return threshold();
    });
    if (!done) die("search: " + done.error().text());
  }
  // Pops from worst to best, a fixed order, so the same hits add up to exactly the same double and
  // sums can be compared with ==.
  for (; !top.empty(); top.pop()) sum += top.top().first + top.top().second;
  return sum;
}

int run_queries(const std::string& corpus, const fs::path& work, const std::string& queries_file,
                const std::string& assembly, int passes) {
  // The assemblies differ through the environment: direct turns off both caches, ram only the
  // cache files, and files neither. It has to be set before the bundle is opened.
  if (assembly == "direct") ::setenv("QUARRIX_RAM_CACHE_BYTES", "0", 1);
  if (assembly == "direct" || assembly == "ram") ::setenv("QUARRIX_DISABLE_TMP_CACHE", "1", 1);
  else ::unsetenv("QUARRIX_DISABLE_TMP_CACHE");
  const fs::path bundle = corpus_bundle(corpus, work);
  const auto queries = bench::load_query_file(queries_file);
  // Queries are built once up front, so the passes time weighting and searching but not
  // construction.
  std::vector<std::unique_ptr<Query>> built;
  for (const auto& q : queries) built.push_back(build_query(q));

  plat::testing::TempDir dir;
  // Declared outside the branch so that the server lives until the last pass; for local it stays
  // null and the bundle is opened from its path.
  std::unique_ptr<Storage> storage;
  std::string location = bundle.string();
  std::optional<S3ClientOptions> options;
  if (assembly != "local") {
    storage = std::make_unique<Storage>(dir.path());
    storage->put("corpus.bundle", file_bytes(bundle));
    location = kLocation;
    options = storage->options();
    // Each assembly gets its own cache directory, emptied first so that the first pass is cold.
    const fs::path cache = work / ("cache-queries-" + assembly);
    fs::remove_all(cache);
    ::setenv("QUARRIX_CACHE_DIR", cache.c_str(), 1);
  }
  const auto t0 = Clock::now();
  auto index = check(open_bundle_source(location, location, options), "open");
  const double open_us = us_since(t0);
  const Searcher searcher = index->reader.searcher();

  // Runs all queries once in file order and returns the time of the pass; it adds to `checksum`
  // and, where given, records one latency per query.
  auto pass = [&](std::vector<double>* each, double* checksum) {
    const auto start = Clock::now();
    for (const auto& q : built) {
      const auto s = Clock::now();
      *checksum += top10(searcher, *q);
      if (each) each->push_back(us_since(s));
    }
    return us_since(start);
  };
  double cold_sum = 0, warm_sum = 0;
  std::vector<double> cold_each, warm_each, warm_totals;
  // Must be the first pass after opening: whatever it loads is what makes the later ones warm.
  const double cold = pass(&cold_each, &cold_sum);
  for (int p = 0; p < passes; ++p) {
    double sum = 0;
    std::vector<double> each;
    warm_totals.push_back(pass(&each, &sum));
    warm_each.insert(warm_each.end(), each.begin(), each.end());
    // Overwritten on each pass, so the printed checksum is that of the last warm pass.
    warm_sum = sum;
  }
  // The warm pass time is the median over passes, while its p50 and p99 are over single queries.
  // The closing note appears when the cold pass found a different sum than the last warm one,
  // meaning that caching changed the results.
  std::printf("%-7s open %8.2f ms | cold pass %9.2f ms (p50 %8.1f us) | warm pass %8.2f ms (p50 %6.1f us, "
              "p99 %7.1f us) | %zu queries, checksum %.6g%s\n",
              assembly.c_str(), open_us / 1000, cold / 1000, percentile(cold_each, 50),
              percentile(warm_totals, 50) / 1000, percentile(warm_each, 50), percentile(warm_each, 99),
              built.size(), warm_sum, cold_sum == warm_sum ? "" : " (cold and warm differ!)");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "object") return run_object(argc > 2 ? std::stoull(argv[2]) : 256);
    if (mode == "files" && argc == 4) return run_files(argv[2], argv[3], argv[0]);
    // Internal mode, started by run_files with the parent's port, and therefore absent from the
    // usage text.
    if (mode == "files-reopen" && argc == 4) return run_files_reopen(argv[2], std::stoi(argv[3]));
    if (mode == "queries" && argc >= 6) {
      return run_queries(argv[2], argv[3], argv[4], argv[5], argc > 6 ? std::stoi(argv[6]) : 5);
    }
    // Reached by an unknown mode as well as by a known one with the wrong number of arguments; it
    // exits with 2, while a failed run exits with 1.
    std::fprintf(stderr,
                 "usage: %s object [MiB] | files <corpus.jsonl> <work dir> | queries <corpus.jsonl> <work dir> "
                 "<queries.txt> <local|files|ram|direct> [passes]\n",
                 argv[0]);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quarrix_s3_bench: %s\n", e.what());
    return 1;
  }
}
