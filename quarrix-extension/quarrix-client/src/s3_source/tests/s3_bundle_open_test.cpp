// S3 bundles opened through the bundle opener against s3rver behind the checking front: the same
// index answers the same from the local bundle file and from storage through each assembly (local
// cache files, RAM block cache, direct reads), and the caches never hand one object version's bytes
// to a reader of another (two servers under one bucket and key, an object replaced in place).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <tuple>

#include <fmt/format.h>

#include "platform/s3/tests/s3_front.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/tests/bundle_packer.hpp"
#include "quarrix-extension/quarrix-client/src/cache/bundle_source_opener.hpp"
#include "quarrix-extension/quarrix-client/src/cache/cache_dir.hpp"
#include "quarrix-extension/quarrix-client/src/ram_cache/byte_range_cache.hpp"
#include "quarrix-extension/quarrix-client/src/s3_source/s3_task.hpp"
#include "quarrix-extension/quarrix-client/src/s3_source/tests/child_test.hpp"
#include "quarrix-extension/quarrix-client/src/s3_source/tests/front_options.hpp"
#include "quarrix-extension/quarrix-client/tests/test_index_writer.hpp"
#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/bm25_statistics.hpp"
#include "quarrix/src/query/scoring_mode.hpp"
#include "quarrix/src/query/term_query.hpp"

namespace quarrix::client {
namespace {

namespace front = plat::s3::testing;
namespace fs = std::filesystem;

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const front::S3Front& f, const std::string& key, const fs::path& file) {
  const plat::s3::S3Client c(*s3_runtime(), f.config());
  auto p = c.put_object(front::kBucket, key, file_bytes(file));
  ASSERT_TRUE(p) << p.error().describe();
}

// The top ten hits of a few body terms, each with its score and stored document.
std::vector<std::string> answers(const CachedIndex& index) {
  const Searcher searcher = index.reader.searcher();
  const SearcherStatistics statistics(searcher);
  std::vector<std::string> out;
  for (const char* word : {"w1", "w7", "w42", "w89"}) {
    const TermQuery query(Term::from_field_text(Field(1), word), RecordOption::WithFreqs);
    auto weight = query.weight(ScoringMode::enabled(searcher, statistics));
    EXPECT_TRUE(weight);
    if (!weight) return out;
    std::vector<std::tuple<Score, std::uint32_t, DocId>> hits;
    for (std::uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
      EXPECT_TRUE((*weight)->for_each(searcher.segment_reader(ord),
                                      [&](DocId doc, Score score) { hits.emplace_back(score, ord, doc); }));
    }
    std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
      return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) > std::get<0>(b) : a < b;
    });
    hits.resize(std::min<std::size_t>(hits.size(), 10));
    for (const auto& [score, ord, doc] : hits) {
      auto stored = searcher.store_reader(ord).get_document_bytes(doc);
      EXPECT_TRUE(stored);
      out.push_back(fmt::format("{} {}/{} {:.6f} {}", word, ord, doc, score,
                                stored ? std::string(stored->as_string_view()) : std::string("?")));
    }
  }
  return out;
}

// Two indexes of different contents, each as a folder packed into a bundle by the independent packer.
class S3BundleOpen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new plat::testing::TempDir();
    for (unsigned seed : {22u, 23u}) {
      const fs::path folder = *dir_ / ("index-" + std::to_string(seed));
      fs::create_directory(folder);
      ASSERT_NO_FATAL_FAILURE(testing::write_test_index(folder, seed));
      ASSERT_NO_FATAL_FAILURE(testing::pack_folder(folder, bundle(seed)));
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_GT(front_.port(), 0) << "the S3 front did not start"; }

  static fs::path bundle(unsigned seed) { return *dir_ / ("index-" + std::to_string(seed) + ".bundle"); }

  static std::vector<std::string> local_answers(unsigned seed) {
    auto local = open_bundle_source(bundle(seed).string(), bundle(seed).string(), std::nullopt);
    EXPECT_TRUE(local) << local.error().text();
    return local ? answers(**local) : std::vector<std::string>{};
  }

  static plat::testing::TempDir* dir_;
  front::S3Front front_;
};

plat::testing::TempDir* S3BundleOpen::dir_ = nullptr;

TEST_F(S3BundleOpen, EachAssemblyAnswersLikeTheLocalFile) {
  put(front_, "team/index.bundle", bundle(22));
  const std::string location = "s3://bkt/team/index.bundle";
  const auto expected = local_answers(22);
  ASSERT_EQ(expected.size(), 40u);
  plat::testing::ScopedEnv base("QUARRIX_CACHE_DIR", (*dir_ / "cache-assemblies").string());

  {
    // Local cache files, the default: a second open in the same cache reads nothing but HEAD and footer.
    plat::testing::ScopedEnv on("QUARRIX_DISABLE_TMP_CACHE", std::nullopt);
    auto opened = open_bundle_source(location, location, testing::front_options(front_.port()));
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(answers(**opened), expected);
    front_.reset();
    auto again = open_bundle_source(location, location, testing::front_options(front_.port()));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(answers(**again), expected);
    EXPECT_EQ(front_.requests(), 2) << "one HEAD and one footer read";
  }
  {
    plat::testing::ScopedEnv off("QUARRIX_DISABLE_TMP_CACHE", "1");
    ASSERT_NE(ram_cache_global()->capacity_bytes(), 0u);
    auto opened = open_bundle_source(location, location, testing::front_options(front_.port()));
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(answers(**opened), expected);
  }
  // Direct reads need a process whose RAM cache is off.
  front_.reset();
  testing::expect_child_test_passes("s3_bundle_open_tests", "S3BundleOpenChild.DISABLED_DirectReads",
                                     {{"QUARRIX_RAM_CACHE_BYTES", "0"},
                                      {"QUARRIX_DISABLE_TMP_CACHE", "yes"},
                                      {"S3_BUNDLE_TEST_PORT", std::to_string(front_.port())},
                                      {"S3_BUNDLE_TEST_LOCAL", bundle(22).string()}});
  EXPECT_GT(front_.requests(), 2);
}

// Run by EachAssemblyAnswersLikeTheLocalFile in a process without a RAM cache.
TEST(S3BundleOpenChild, DISABLED_DirectReads) {
  ASSERT_EQ(ram_cache_global()->capacity_bytes(), 0u);
  const std::string local = ::getenv("S3_BUNDLE_TEST_LOCAL");
  auto expected = open_bundle_source(local, local, std::nullopt);
  ASSERT_TRUE(expected) << expected.error().text();
  const std::string location = "s3://bkt/team/index.bundle";
  auto opened =
      open_bundle_source(location, location, testing::front_options(std::stoi(::getenv("S3_BUNDLE_TEST_PORT"))));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(answers(**opened), answers(**expected));
}

// Servers and object versions that share one location each answer with their own bytes, behind the
// local cache files and behind the RAM cache alike, and in the same cache directories.
TEST_F(S3BundleOpen, OtherServersAndVersionsNeverShareCachedBytes) {
  front::S3Front other;
  ASSERT_GT(other.port(), 0);
  put(front_, "shared.bundle", bundle(22));
  put(other, "shared.bundle", bundle(23));
  const std::string location = "s3://bkt/shared.bundle";
  const auto first = local_answers(22), second = local_answers(23);
  ASSERT_NE(first, second);
  plat::testing::ScopedEnv base("QUARRIX_CACHE_DIR", (*dir_ / "cache-versions").string());

  for (const char* disabled : {"", "1"}) {
    SCOPED_TRACE(*disabled ? "RAM cache" : "cache files");
    plat::testing::ScopedEnv off("QUARRIX_DISABLE_TMP_CACHE", disabled);
    auto a = open_bundle_source(location, location, testing::front_options(front_.port()));
    auto b = open_bundle_source(location, location, testing::front_options(other.port()));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(answers(**a), first);
    EXPECT_EQ(answers(**b), second);
  }

  // The object replaced in place: a new open reads the new version, not the copies of the old one.
  put(front_, "shared.bundle", bundle(23));
  for (const char* disabled : {"", "1"}) {
    SCOPED_TRACE(*disabled ? "RAM cache" : "cache files");
    plat::testing::ScopedEnv off("QUARRIX_DISABLE_TMP_CACHE", disabled);
    auto replaced = open_bundle_source(location, location, testing::front_options(front_.port()));
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_EQ(answers(**replaced), second);
  }
  // All versions live below the location's one directory, so dropping it drops them all.
  std::size_t versions = 0;
  for (const auto& entry : fs::directory_iterator(source_cache_dir(location))) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
    ++versions;
  }
  EXPECT_EQ(versions, 3u);
}

}  // namespace
}  // namespace quarrix::client
