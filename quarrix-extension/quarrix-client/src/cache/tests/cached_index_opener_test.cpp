// The cache of opened indexes over real locations: keys, one open per key, failures, and one index
// read the same through every kind of location and assembly.

#include "quarrix-extension/quarrix-client/src/cache/cached_index_opener.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/local_file_source.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/tests/bundle_packer.hpp"
#include "quarrix-extension/quarrix-client/src/cache/query_for_index.hpp"
#include "quarrix-extension/quarrix-client/src/cache/s3_connector.hpp"
#include "quarrix-extension/quarrix-client/src/cache/tests/index_bundle_suite.hpp"
#include "quarrix-extension/quarrix-client/tests/test_index_writer.hpp"
#include "quarrix/src/query/bm25_statistics.hpp"
#include "quarrix/src/query/scoring_mode.hpp"

namespace quarrix::client {
namespace {

using plat::testing::ScopedEnv;

// Runs open_cached_index over local paths and a fake S3 connector. Tests that count entries make
// their own OpenedIndexCache, so sizes start at zero and no index is left over from another test.
class OpenCachedIndex : public testing::IndexBundleSuite {
 protected:
  // Serves every "s3://" location from the test bundle; each connect takes `delay` and is counted.
  static void serve_bundle(std::atomic<int>& connects, std::chrono::milliseconds delay = {}) {
    // The path and the delay are copied into the connector; only the counter is held by reference
    // and has to outlive the connector's use.
    const std::filesystem::path file = path("index.bundle");
    set_s3_connector([&connects, delay, file](const S3Url&, const std::optional<S3ClientOptions>&)
                         -> IoResult<SharedByteSource> {
      ++connects;
      std::this_thread::sleep_for(delay);
      auto source = LocalFileSource::open(file);
      if (!source) return io_fail(source.error());
      return SharedByteSource(std::move(*source));
    });
  }
};

TEST_F(OpenCachedIndex, ConcurrentOpenersShareOneOpen) {
  ScopedEnv base("QUARRIX_CACHE_DIR", path("cache").string());
  std::atomic<int> connects{0};
  // The pause keeps the first open busy while the other threads arrive, so they are likely to meet
  // an open in progress and not a finished entry.
  serve_bundle(connects, std::chrono::milliseconds(100));
  for (const std::string location : {std::string("s3://bucket/shared.bundle"), path("index.bundle").string()}) {
    SCOPED_TRACE(location);
    OpenedIndexCache cache;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<SharedCachedIndex> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        auto opened = open_cached_index(cache, location, std::nullopt);
        // A failed assertion leaves only this thread's lambda. Its slot then stays null and would
        // count as a different value in the set below.
        ASSERT_TRUE(opened) << opened.error().text();
        got[i] = *opened;
      });
    }
    for (auto& t : threads) t.join();
    // Shared pointers compare by address, so a single element means that all eight threads hold
    // the same index object.
    EXPECT_EQ(std::set<SharedCachedIndex>(got.begin(), got.end()).size(), 1u);
    EXPECT_EQ(cache.size(), 1u);
  }
  // Sixteen opens were made, but the eight for the local bundle never reach the connector and the
  // eight for the S3 location share one connect.
  EXPECT_EQ(connects.load(), 1);
}

TEST_F(OpenCachedIndex, FailedOpenIsNotRemembered) {
  OpenedIndexCache cache;
  const std::filesystem::path late = path("late.bundle");
  std::ofstream(late, std::ios::binary) << std::string(65535, ' ');
  auto failed = open_cached_index(cache, late.string(), std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), QuarrixErrorKind::InvalidArgument);
  // The cause is embedded as its full text(), not just its message(), so the expected string is
  // built through QuarrixError as well.
  EXPECT_EQ(failed.error().message(),
            "index open failed: " +
                QuarrixError::invalid_argument(
                    "bundle open error: bundle too small (65535 bytes), need at least 65536 for footer")
                    .text());
  EXPECT_EQ(cache.size(), 0u);
  // The path, and with it the key, stays the same, so the second open can succeed only if the
  // failure was not kept.
  std::filesystem::copy_file(path("index.bundle"), late, std::filesystem::copy_options::overwrite_existing);
  auto opened = open_cached_index(cache, late.string(), std::nullopt);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(OpenCachedIndex, OneEntryPerCanonicalPath) {
  OpenedIndexCache cache;
  const std::filesystem::path cwd = std::filesystem::current_path();
  for (const std::string name : {"index", "index.bundle"}) {
    SCOPED_TRACE(name);
    const std::string absolute = path(name).string();
    // The doubled slash and the "." step disappear in the canonical path: "/t//./index.bundle"
    // becomes "/t/index.bundle". Only the directory also gets a trailing slash, since a regular
    // file's path does not resolve with one.
    const std::string spelled = dir_->path().string() + "//./" + name + (name == "index" ? "/" : "");
    const std::string relative = std::filesystem::relative(path(name), cwd).string();
    std::set<SharedCachedIndex> seen;
    for (const auto& location : {absolute, spelled, relative}) {
      auto opened = open_cached_index(cache, location, std::nullopt);
      ASSERT_TRUE(opened) << location << ": " << opened.error().text();
      seen.insert(*opened);
    }
    // Three spellings of one path must give one index object.
    EXPECT_EQ(seen.size(), 1u);
  }
  // Six opens leave two entries: the directory and the bundle hold the same index, but their paths
  // differ and the cache goes by path.
  EXPECT_EQ(cache.size(), 2u);
}

TEST_F(OpenCachedIndex, KeyFailuresLeaveTheCacheAlone) {
  OpenedIndexCache cache;
  struct Case {
    std::string location;
    std::string message;
  };
  // The first two rows fail while the key is made. The last gets past that step, because an S3
  // location is its own key, and fails in the open, which is why only its message starts with
  // "index open failed: ".
  const std::vector<Case> cases = {
      // Only the exact lower-case scheme is S3; this is a local path that does not exist.
      {"S3://x", "cannot canonicalize path \"S3://x\": No such file or directory (os error 2)"},
      {"idx\xff.bundle", "path contains invalid UTF-8: "},
      {"s3://", "index open failed: " + QuarrixError::invalid_argument("invalid S3 URL: s3://").text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto opened = open_cached_index(cache, c.location, std::nullopt);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), QuarrixErrorKind::InvalidArgument);
    // Compares just the start, because the row with invalid UTF-8 gives only the beginning of its
    // message.
    EXPECT_EQ(opened.error().message().substr(0, c.message.size()), c.message);
    EXPECT_EQ(cache.size(), 0u);
  }
}

TEST_F(OpenCachedIndex, S3SettingsAreEntriesOfTheirOwn) {
  ScopedEnv base("QUARRIX_CACHE_DIR", path("cache").string());
  std::atomic<int> connects{0};
  serve_bundle(connects);
  OpenedIndexCache cache;
  const std::string location = "s3://bucket/creds.bundle";
  const S3ClientOptions one{plat::SecretString("id"), plat::SecretString("one"), {}, "us-east-1", {}, {}, {}};
  // Differs from the first settings in the secret alone, so the credential identity has to cover
  // the secret to keep the two apart.
  const S3ClientOptions two{plat::SecretString("id"), plat::SecretString("two"), {}, "us-east-1", {}, {}, {}};
  std::set<SharedCachedIndex> seen;
  // The order is no settings, one, two, one again. The fourth open must find the second one's
  // entry, so four opens give three indexes and three connects.
  for (const auto& options : {std::optional<S3ClientOptions>(), std::optional(one), std::optional(two),
                              std::optional(one)}) {
    auto opened = open_cached_index(cache, location, options);
    ASSERT_TRUE(opened) << opened.error().text();
    seen.insert(*opened);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(connects.load(), 3);
  // Removing by the bare location drops the plain key and both "_cred_" variants together.
  EXPECT_EQ(cache.remove_location(location), 3u);
}

TEST_F(OpenCachedIndex, GlobalCacheIsOneInstance) {
  EXPECT_EQ(&index_cache_global(), &index_cache_global());
  EXPECT_EQ(index_cache_global().capacity(), 256u);
}

// A hit: its segment ordinal, document and score, and the stored bytes of the document.
using Hit = std::tuple<std::uint32_t, std::uint32_t, float, std::string>;

// Scores every match in each segment, keeps the ten best and then loads their stored bytes, so
// that a comparison covers the term data, the scores and the document store of an index.
std::vector<Hit> top10(const CachedIndex& index, const std::string& text) {
  auto query = parse_query_for_index(index.index.schema(), index.index.tokenizers(), text);
  EXPECT_TRUE(query) << query.error().text();
  // The ASSERT macros cannot be used in a function that returns a value, so the failure is
  // recorded above and an empty list returned.
  if (!query) return {};
  const Searcher searcher = index.reader.searcher();
  // Gathered over the whole searcher and not per segment, so that scores from different segments
  // can be sorted together.
  const SearcherStatistics statistics(searcher);
  auto weight = (*query)->weight(ScoringMode::enabled(searcher, statistics));
  EXPECT_TRUE(weight);
  std::vector<Hit> hits;
  for (std::uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    EXPECT_TRUE((*weight)->for_each(searcher.segment_reader(ord), [&](DocId doc, Score score) {
      hits.emplace_back(ord, doc, score, "");
    }));
  }
  // A stable sort leaves equal scores in the order they were collected, by segment first, so ties
  // come out the same for each kind of location.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return std::get<2>(a) > std::get<2>(b); });
  if (hits.size() > 10) hits.resize(10);
  // Done after the cut, so at most ten documents are read from the store.
  for (auto& hit : hits) {
    auto bytes = searcher.store_reader(std::get<0>(hit)).get_document_bytes(std::get<1>(hit));
    EXPECT_TRUE(bytes);
    if (bytes) std::get<3>(hit) = std::string(bytes->as_string_view());
  }
  return hits;
}

TEST_F(OpenCachedIndex, EveryKindOfLocationReadsTheSame) {
  std::atomic<int> connects{0};
  serve_bundle(connects);
  ScopedEnv base("QUARRIX_CACHE_DIR", path("cache").string());
  // A single term, two optional terms, two required terms, a term in a named field, a phrase and
  // an excluded term.
  const std::vector<std::string> queries = {"w7", "w1 w2", "+w3 +w4", "title:doc17", "\"w5 w6\"", "w8 -w9"};
  OpenedIndexCache cache;
  // The plain directory is the yardstick: its results are what the other kinds must repeat.
  auto reference = open_cached_index(cache, path("index").string(), std::nullopt);
  ASSERT_TRUE(reference) << reference.error().text();
  std::vector<std::vector<Hit>> expected;
  for (const auto& q : queries) expected.push_back(top10(**reference, q));
  // Guards against a run in which each comparison passes because nothing was found.
  EXPECT_FALSE(expected[0].empty());
  EXPECT_EQ(expected[3].size(), 2u);  // "doc17" is a title in both segments

  struct Kind {
    std::string location;
    std::optional<std::string> disable_tmp_cache;
  };
  // The two S3 rows need different keys. With one key the second would get the index already
  // opened behind the temporary files, and the RAM assembly would go untested.
  const std::vector<Kind> kinds = {
      {path("index.bundle").string(), std::nullopt},
      {"s3://bucket/behind-files.bundle", std::nullopt},
      {"s3://bucket/behind-ram.bundle", "true"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.location);
    ScopedEnv tmp_cache("QUARRIX_DISABLE_TMP_CACHE", kind.disable_tmp_cache);
    auto opened = open_cached_index(cache, kind.location, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().text();
    for (std::size_t i = 0; i < queries.size(); ++i) {
      SCOPED_TRACE(queries[i]);
      // Scores are compared for exact equality, which is fair because the same index data is
      // scored each time.
      EXPECT_EQ(top10(**opened, queries[i]), expected[i]);
    }
  }
}

TEST_F(OpenCachedIndex, QueryParseFailures) {
  OpenedIndexCache cache;
  auto opened = open_cached_index(cache, path("index").string(), std::nullopt);
  ASSERT_TRUE(opened) << opened.error().text();
  const auto& index = (*opened)->index;
  // The first text names a field the schema does not have, the second names a field but gives no
  // term.
  for (const char* text : {"nosuch:w1", "title:"}) {
    SCOPED_TRACE(text);
    auto query = parse_query_for_index(index.schema(), index.tokenizers(), text);
    ASSERT_FALSE(query);
    EXPECT_EQ(query.error().kind(), QuarrixErrorKind::InvalidArgument);
    EXPECT_EQ(query.error().message().rfind("query parse error: ", 0), 0u) << query.error().message();
  }
}

}  // namespace
}  // namespace quarrix::client
