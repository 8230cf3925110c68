// Every S3 entry point against a peer that sends slowly but steadily, just above the low-speed floor
// (the checking S3 front told to send 1,100 bytes a second), with a short call budget: each ends with
// an error or the true answer within a few budgets, behind the temporary-file cache and behind the
// RAM block cache alike, never after the many seconds the bytes would take.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/s3/tests/s3_front.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/ffi/tests/scan_fixture.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/bundle_writer.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/segment_packer.hpp"

namespace quarrix::client {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using plat::s3::testing::kBucket;
using plat::testing::ScopedEnv;
using testing::ScanDoc;

constexpr const char* kUrl = "s3://bkt/slow/index.bundle";
constexpr int kBudgetMs = 1500;

std::string last_error() {
  const char* text = quarrix_last_error();
  return text == nullptr ? "<none>" : text;
}

// Rows of a stream, or -1 when a batch fails.
std::int64_t drain(ArrowArrayStream* stream) {
  std::int64_t rows = 0;
  for (;;) {
    ArrowArray batch{};
    if (stream->get_next(stream, &batch) != 0) {
      rows = -1;
      break;
    }
    if (batch.release == nullptr) break;
    rows += batch.length;
    batch.release(&batch);
  }
  stream->release(stream);
  return rows;
}

class S3SlowPeer : public ::testing::Test {
 protected:
  // Small RAM-cache blocks without read-ahead: reads of an open index fetch what they need, block by
  // block (the process-wide cache takes its settings when first used).
  static void SetUpTestSuite() {
    ::setenv("QUARRIX_RAM_CACHE_BLOCK_SIZE", "4096", 1);
    ::setenv("QUARRIX_RAM_CACHE_READAHEAD", "0", 1);
  }
  void SetUp() override {
    ASSERT_GT(front_.port(), 0) << "the S3 front did not start";
    quarrix_index_cache_clear();
    endpoint_ = "http://127.0.0.1:" + std::to_string(front_.port());
    options_ = {plat::s3::testing::kKeyId, plat::s3::testing::kSecret, nullptr, nullptr, endpoint_.c_str(), "path", 0};
    // 400 documents of some 200 bytes: tens of kilobytes, most of a minute at the slow rate.
    std::vector<ScanDoc> docs;
    for (int i = 0; i < 400; ++i) {
      std::string body = "slow peer document " + std::to_string(i);
      while (body.size() < 200) body += " words " + std::to_string(i * 7 + body.size());
      docs.push_back({"d" + std::to_string(i), static_cast<std::uint64_t>(i), body});
    }
    const fs::path folder = dir_.path() / "index";
    testing::write_scan_index(folder, {{docs, {3, 5}}});
    auto entries = collect_directory_files(folder);
    ASSERT_TRUE(entries);
    std::vector<std::uint8_t> bundle;
    ASSERT_TRUE(assemble_bundle(*entries, bundle));
    ASSERT_GT(bundle.size(), 30000u);
    plat::s3::S3Client client(*plat::s3::S3Runtime::create(1), front_.config());
    ASSERT_TRUE(client.put_object(kBucket, "slow/index.bundle", bundle));
  }
  void TearDown() override { quarrix_index_cache_clear(); }

  using Call = std::pair<std::string, std::function<std::int64_t()>>;

  // Runs each call with the front sending every GET body slowly (after `warm` has run at full speed,
  // when given); each must fail or give its true answer, and end well before the bytes could arrive.
  void calls_end_within_the_budget(const std::string& cache_name, const std::vector<Call>& calls,
                                   const std::vector<std::int64_t>& truth, bool fresh_open,
                                   const std::function<void()>& warm = {}) {
    ScopedEnv cache("QUARRIX_CACHE_DIR", (dir_.path() / cache_name).string());
    ScopedEnv budget("VESPERLINE_S3_CALL_BUDGET_MS", std::to_string(kBudgetMs));
    front_.reset();
    if (warm) warm();
    front_.fault("slow", 100000, "&rate=1100&method=GET");
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (fresh_open) quarrix_index_cache_clear();
      const auto start = Clock::now();
      const std::int64_t got = calls[i].second();
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      EXPECT_TRUE(got == -1 || got == truth[i]) << calls[i].first << ": " << got;
      if (got == -1) EXPECT_FALSE(last_error().empty()) << calls[i].first;
      // Without a budget over transfers the bundle's bytes alone take over 30 s.
      EXPECT_LT(took.count(), 6 * kBudgetMs) << calls[i].first << " took " << took.count() << " ms: " << last_error();
    }
  }

  std::vector<Call> entry_points() {
    return {
        {"count", [&] { return quarrix_count_matches_with_options(kUrl, R"({"filters":[]})", &options_); }},
        {"scan",
         [&] {
           ArrowArrayStream s{};
           if (quarrix_scan_stream(kUrl, R"({"filters":[]})", R"(["id","size"])", &s, &options_) != 0) return std::int64_t{-1};
           return drain(&s);
         }},
        {"stored reads",
         [&] {
           ArrowArrayStream s{};
           if (quarrix_scan_stream(kUrl, R"({"filters":[]})", R"(["body"])", &s, &options_) != 0) return std::int64_t{-1};
           return drain(&s);
         }},
        {"search",
         [&] {
           ArrowArrayStream s{};
           if (quarrix_search_stream(kUrl, "peer", R"(["id","_score"])", -1, &s, &options_) != 0) return std::int64_t{-1};
           return drain(&s);
         }},
        {"segment count", [&] { return quarrix_segment_count(kUrl, &options_); }},
        {"merge from s3",
         [&] {
           const char* sources[] = {kUrl};
           char* json = nullptr;
           const int32_t rc = quarrix_merge_indices(sources, 1, "s3://bkt/slow/merged.bundle", &json, &options_);
           if (json != nullptr) quarrix_free_string(json);
           return rc == 0 ? std::int64_t{398} : std::int64_t{-1};
         }},
    };
  }
  const std::vector<std::int64_t> truth_ = {398, 398, 398, 398, 1, 398};

  plat::s3::testing::S3Front front_;
  plat::testing::TempDir dir_;
  std::string endpoint_;
  QuarrixS3Options options_{};
};

TEST_F(S3SlowPeer, EveryEntryPointEndsWithinTheBudgetBehindTheFileCache) {
  ScopedEnv ram("QUARRIX_DISABLE_TMP_CACHE", std::nullopt);
  calls_end_within_the_budget("file-cache", entry_points(), truth_, true);
}

TEST_F(S3SlowPeer, EveryEntryPointEndsWithinTheBudgetBehindTheRamCache) {
  ScopedEnv ram("QUARRIX_DISABLE_TMP_CACHE", "1");
  calls_end_within_the_budget("ram-cache", entry_points(), truth_, true);
}

// An index opened at full speed, whose stored documents and postings are then fetched from the slow
// peer block by block behind the RAM cache.
TEST_F(S3SlowPeer, ReadsOfAnOpenIndexEndWithinTheBudget) {
  ScopedEnv ram("QUARRIX_DISABLE_TMP_CACHE", "1");
  const auto warm = [&] {
    ASSERT_EQ(quarrix_count_matches_with_options(kUrl, R"({"filters":[]})", &options_), 398) << last_error();
  };
  const std::vector<Call> all = entry_points();
  // The stored reads, the search and the count again, on the index the first count opened.
  calls_end_within_the_budget("warm", {all[2], all[3], all[0]}, {398, 398, 398}, false, warm);
}

}  // namespace
}  // namespace quarrix::client
