// Ranged reads of our S3 client against s3rver beside the curl program (see README.md).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/s3/s3_client.hpp"
#include "platform/testing/node_peer.hpp"
#include "platform/testing/run_process.hpp"
#include "platform/testing/temp_dir.hpp"

using namespace plat::s3;
using Clock = std::chrono::steady_clock;

namespace {

// Times random ranged reads of one object through our client and through curl, both against a
// local s3rver. main starts the server, uploads seeded random data and asks for the object's ETag
// and URL. For each read size it draws one list of ranges, which both sides then read with 1 and
// with 8 parallel transfers. Ranges are half-open, so their length is end minus start. Both sides
// reduce their latencies through figures(), which keeps the printed columns comparable.
struct Range {
  std::uint64_t start, end;
};

struct Figures {
  double mb_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
};

Figures figures(std::vector<double> latencies_us, std::uint64_t bytes, double wall_s) {
  std::sort(latencies_us.begin(), latencies_us.end());
  Figures f;
  // Megabytes here are 10^6 bytes, although the object and read sizes are given in binary units.
  f.mb_per_s = static_cast<double>(bytes) / 1e6 / wall_s;
  // The list must not be empty. With 120 samples, p50 is at index 60 and p99 at index 118.
  f.p50_us = latencies_us[latencies_us.size() / 2];
  f.p99_us = latencies_us[std::min(latencies_us.size() - 1, latencies_us.size() * 99 / 100)];
  return f;
}

Figures run_ours(const S3Client& client, const std::vector<Range>& ranges, std::uint64_t len, const std::string& etag,
                 int threads) {
  // One list per thread, so the threads can append latencies without a lock.
  std::vector<std::vector<double>> per_thread(threads);
  std::atomic<std::size_t> next{0};
  std::atomic<int> failures{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // fetch_add hands each index to exactly one thread, so a slow read holds up only its own
      // thread while the others take the remaining ranges.
      for (std::size_t i; (i = next.fetch_add(1)) < ranges.size();) {
        const auto a = Clock::now();
        auto r = client.get_object_range("bench", "object", {ranges[i].start, ranges[i].end, len, etag});
        // Recorded for failed reads too; failures are counted separately and reported on stderr.
        per_thread[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
        if (!r) ++failures;
      }
    });
  }
  // The join has to come before the wall time is taken and before the per-thread lists are read.
  for (auto& th : pool) th.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failures > 0) std::fprintf(stderr, "our client: %d failed reads\n", failures.load());
  std::vector<double> all;
  std::uint64_t bytes = 0;
  for (auto& v : per_thread) all.insert(all.end(), v.begin(), v.end());
  for (const auto& r : ranges) bytes += r.end - r.start;
  return figures(std::move(all), bytes, wall);
}

Figures run_curl(const std::string& url, const std::vector<Range>& ranges, int threads, const plat::testing::TempDir& dir) {
  std::ostringstream config;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // In a curl config, "next" starts a fresh set of options, which is why each block repeats the
    // signing and output settings.
    if (i > 0) config << "next\n";
    // HTTP ranges include their last byte, hence the minus one: start 0 and end 1 become "0-0", a
    // single byte.
    config << "url = \"" << url << "\"\nrange = " << ranges[i].start << "-" << ranges[i].end - 1
           << "\noutput = /dev/null\nsilent\nwrite-out = \"%{time_total}\\n\"\nnoproxy = \"*\"\n"
           << "aws-sigv4 = \"aws:amz:us-east-1:s3\"\nuser = \"S3RVER:S3RVER\"\n"
           << "header = \"x-amz-content-sha256: " << kEmptyPayloadHash << "\"\n";
  }
  const auto path = dir.write("curl-" + std::to_string(threads) + ".cfg", config.str());
  // One curl process performs all transfers, so its start-up and config parsing count in the wall
  // time but not in the separate latencies.
  const auto t0 = Clock::now();
  const auto r = plat::testing::run_process(
      "/usr/bin/curl", {"--parallel", "--parallel-max", std::to_string(threads), "-K", path.string()});
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> lat;
  std::istringstream in(r.out);
  // curl reports seconds, while the figures use microseconds: 0.002 becomes 2000.
  for (double s; in >> s;) lat.push_back(s * 1e6);
  std::uint64_t bytes = 0;
  for (const auto& rg : ranges) bytes += rg.end - rg.start;
  if (lat.size() != ranges.size()) std::fprintf(stderr, "curl: %zu of %zu transfers reported\n", lat.size(), ranges.size());
  // Returns zeros, since figures() can't take an empty list.
  if (lat.empty()) return {};
  return figures(std::move(lat), bytes, wall);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 64;
  const std::uint64_t len = mib << 20;
  // Declared before the server object and so destroyed after it, which keeps the data folder in
  // place for as long as that object lives.
  plat::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "data");
  plat::testing::NodePeer s3rver;
  s3rver.start(NODE_BIN, {std::string(PEERS_DIR) + "/s3/front.js", "--direct", "--dir", (dir.path() / "data").string(),
                          "--buckets", "bench"});
  if (s3rver.port() == 0) {
    std::fprintf(stderr, "s3rver did not start\n");
    return 1;
  }
  auto runtime = S3Runtime::create();
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().message().c_str());
    return 1;
  }
  ClientConfig config;
  config.credentials = Credentials{plat::SecretString("S3RVER"), plat::SecretString("S3RVER"), std::nullopt};
  config.region = "us-east-1";
  config.endpoint_url = "http://127.0.0.1:" + std::to_string(s3rver.port());
  // Puts the bucket in the path. As a host name prefix it couldn't work with a numeric address.
  config.force_path_style = true;
  const S3Client client(*runtime, config);

  std::vector<std::uint8_t> data(len);
  std::mt19937_64 rng(42);
  // The length is a whole number of MiB, so steps of 8 bytes fill the buffer completely.
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  if (auto p = client.put_object("bench", "object", data); !p) {
    std::fprintf(stderr, "put: %s\n", p.error().describe().c_str());
    return 1;
  }
  const auto head = client.head_object("bench", "object");
  if (!head) {
    std::fprintf(stderr, "head: %s\n", head.error().describe().c_str());
    return 1;
  }
  const std::string url = *client.object_url("bench", "object");

  std::printf("object %llu MiB on s3rver; %u runtime workers\n", static_cast<unsigned long long>(mib),
              (*runtime)->worker_count());
  std::printf("%-8s %-7s %12s %10s %10s   %12s %10s %10s   %8s\n", "range", "threads", "ours MB/s", "p50 us",
              "p99 us", "curl MB/s", "p50 us", "p99 us", "MB/s %");
  struct Size {
    const char* name;
    std::uint64_t bytes;
    std::size_t reads;
  } sizes[] = {{"1 B", 1, 2000}, {"64 KiB", 64 << 10, 1000}, {"4 MiB", 4 << 20, 120}};
  for (const auto& size : sizes) {
    std::vector<Range> ranges;
    for (std::size_t i = 0; i < size.reads; ++i) {
      // The added 1 lets a read end exactly at the object's end: 4 MiB reads of a 64 MiB object
      // start anywhere from 0 to 60 MiB.
      const std::uint64_t start = rng() % (len - size.bytes + 1);
      ranges.push_back({start, start + size.bytes});
    }
    for (int threads : {1, 8}) {
      // Alternate the two so that neither always meets a colder or warmer server.
      const Figures first = run_ours(client, ranges, len, head->etag, threads);
      const Figures curl = run_curl(url, ranges, threads, dir);
      Figures ours = run_ours(client, ranges, len, head->etag, threads);
      // Averages the runs before and after curl, so 100 and 120 MB/s give 110. The percentiles are
      // averaged in the same way, not recomputed from pooled samples.
      ours.mb_per_s = (ours.mb_per_s + first.mb_per_s) / 2;
      ours.p50_us = (ours.p50_us + first.p50_us) / 2;
      ours.p99_us = (ours.p99_us + first.p99_us) / 2;
      // The last column is our throughput as a percentage of curl's, or 0 when curl reported no
      // transfers.
      std::printf("%-8s %-7d %12.2f %10.0f %10.0f   %12.2f %10.0f %10.0f   %7.0f%%\n", size.name, threads, ours.mb_per_s,
                  ours.p50_us, ours.p99_us, curl.mb_per_s, curl.p50_us, curl.p99_us,
                  curl.mb_per_s > 0 ? 100.0 * ours.mb_per_s / curl.mb_per_s : 0.0);
    }
  }
  return 0;
}
