// Opening index locations: local directories and bundle files, and S3 bundles through a connector
// that stands in for object storage with a local bundle file.

#include "quarrix-extension/quarrix-client/src/cache/bundle_source_opener.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/local_file_source.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/tests/bundle_packer.hpp"
#include "quarrix-extension/quarrix-client/src/cache/cache_dir.hpp"
#include "quarrix-extension/quarrix-client/src/cache/s3_connector.hpp"
#include "quarrix-extension/quarrix-client/src/cache/tests/index_bundle_suite.hpp"
#include "quarrix-extension/quarrix-client/src/ram_cache/byte_range_cache.hpp"
#include "quarrix-extension/quarrix-client/tests/test_index_writer.hpp"

namespace quarrix::client {
namespace {

using plat::testing::ScopedEnv;

// The document count the searcher must report for the suite's index, whichever way it was opened.
constexpr std::uint64_t kTestIndexDocs = 537;

// Adds to the shared bundle suite a connector backed by a local file. A test chooses the cache
// assembly through environment variables, opens a location, and then looks at the counters, the
// error text or the cache directory.
class OpenBundleSource : public testing::IndexBundleSuite {
 protected:
  static std::uint64_t docs(const SharedCachedIndex& index) { return index->reader.searcher().total_num_docs(); }

  // Counts the reads of a source.
  class CountingSource final : public ByteSource {
   public:
    // Keeps a reference to the counter, so the counter must outlive every source made over it.
    CountingSource(SharedByteSource inner, std::atomic<int>& reads) : inner_(std::move(inner)), reads_(reads) {}
    std::string debug_text() const override { return "CountingSource"; }
    IoResult<std::vector<std::uint8_t>> read_range(std::uint64_t start, std::uint64_t end) const override {
      // A const method can raise the count because the member is a reference. It goes up before
      // the inner read, so failed reads count too.
      ++reads_;
      return inner_->read_range(start, end);
    }
    std::uint64_t len() const override { return inner_->len(); }
    // Hints are dropped, so `reads` counts read_range calls alone.
    void prefetch(std::span<const SourceRange>) const override {}

   private:
    SharedByteSource inner_;
    std::atomic<int>& reads_;
  };

  // Serves every "s3://" location from `file`, counting connects, reads and the settings they carried.
  struct FakeStorage {
    explicit FakeStorage(std::filesystem::path f) : file(std::move(f)) {}
    std::filesystem::path file;
    std::atomic<int> connects{0};
    std::atomic<int> reads{0};
    // The settings of the latest connect; nullopt when that connect carried none.
    std::optional<S3ClientOptions> last_options;
    S3Url last_url;
  };
  static void serve_from(FakeStorage& storage) {
    // The connector holds `storage` by reference, so nothing may connect through it once that
    // object is gone. Each test that needs it installs its own before opening an S3 location.
    set_s3_connector([&storage](const S3Url& url, const std::optional<S3ClientOptions>& options)
                         -> IoResult<SharedByteSource> {
      ++storage.connects;
      storage.last_url = url;
      storage.last_options = options;
      auto source = LocalFileSource::open(storage.file);
      if (!source) return io_fail(source.error());
      return SharedByteSource(std::make_shared<CountingSource>(std::move(*source), storage.reads));
    });
  }
};

TEST_F(OpenBundleSource, LocalDirectoryAndBundleFile) {
  const std::string folder = path("index").string();
  auto from_folder = open_bundle_source(folder, folder, std::nullopt);
  ASSERT_TRUE(from_folder) << from_folder.error().text();
  EXPECT_EQ(docs(*from_folder), kTestIndexDocs);

  // A bundle is opened from the location as given; the key plays no part.
  auto from_bundle = open_bundle_source(path("index.bundle").string(), "unused", std::nullopt);
  ASSERT_TRUE(from_bundle) << from_bundle.error().text();
  EXPECT_EQ(docs(*from_bundle), kTestIndexDocs);
  EXPECT_EQ(from_bundle->get()->index.schema().fields().size(), 2u);
}

TEST_F(OpenBundleSource, FailuresNameTheirStep) {
  // With skip_existing a copy that is already there is left alone instead of being an error.
  std::filesystem::copy_file(path("index.bundle"), path("upper.BUNDLE"), std::filesystem::copy_options::skip_existing);
  // One byte short of the 65536 bytes a footer needs, so this is the largest file that must be
  // refused for its size.
  std::ofstream(path("small.bundle"), std::ios::binary) << std::string(65535, ' ');
  struct Case {
    std::string location;
    std::string message;  // the invalid-argument message, or empty for an engine error of another kind
  };
  // The S3 rows lack, in turn, the slash after the bucket, the bucket, the key, and everything
  // after the scheme. They are refused while the URL is parsed, so this test installs no
  // connector.
  const std::vector<Case> cases = {
      {"s3://bucket", "invalid S3 URL: s3://bucket"},
      {"s3:///key.bundle", "invalid S3 URL: s3:///key.bundle"},
      {"s3://bucket/", "invalid S3 URL: s3://bucket/"},
      {"s3://", "invalid S3 URL: s3://"},
      {path("missing.bundle").string(), "local bundle error: No such file or directory (os error 2)"},
      {path("small.bundle").string(), "bundle open error: bundle too small (65535 bytes), need at least 65536 for footer"},
      // The suffix is compared exactly: this file is taken for a directory, and fails as one.
      {path("upper.BUNDLE").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto opened = open_bundle_source(c.location, c.location, std::nullopt);
    ASSERT_FALSE(opened);
    if (c.message.empty()) {
      EXPECT_NE(opened.error().kind(), QuarrixErrorKind::InvalidArgument) << opened.error().text();
      // The directory detail inside the error shows that the location was opened as a directory
      // and not as a bundle.
      EXPECT_NE(opened.error().open_directory_error(), nullptr) << opened.error().text();
    } else {
      EXPECT_EQ(opened.error().kind(), QuarrixErrorKind::InvalidArgument);
      EXPECT_EQ(opened.error().message(), c.message);
    }
  }
}

TEST_F(OpenBundleSource, TmpCacheSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool disabled;
  };
  // Whitespace around the value is ignored, including the Unicode spaces U+00A0 and U+3000, and so
  // is letter case. Whitespace inside is not: "o n" does not switch the cache off, and neither
  // does the byte 0xFF, which is not valid UTF-8.
  const std::vector<Case> cases = {
      {" On ", true},      {"1", true},      {"YES", true},   {"\ttrue\n", true}, {"\u00a0on\u3000", true},
      {std::nullopt, false}, {"", false},     {"2", false},    {"0", false},       {"off", false},
      {"no", false},       {"o n", false},   {"\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env("QUARRIX_DISABLE_TMP_CACHE", c.value);
    EXPECT_EQ(tmp_cache_disabled(), c.disabled);
  }
}

TEST_F(OpenBundleSource, S3BundleBehindTheTemporaryFileCache) {
  ScopedEnv base("QUARRIX_CACHE_DIR", path("tmp-cache").string());
  ScopedEnv on("QUARRIX_DISABLE_TMP_CACHE", std::nullopt);
  FakeStorage storage(path("index.bundle"));
  serve_from(storage);
  const std::string location = "s3://bucket/team/index.bundle";
  S3ClientOptions options{plat::SecretString("id"), plat::SecretString("secret"), {}, "us-east-1", {}, {}, {}};
  // The key ends in a made-up credential part, yet the cache directory checked below is computed
  // from the bare location: the location, not the key, decides where the copies go. The fake
  // connector gives no version, so they lie directly in that directory.
  auto opened = open_bundle_source(location, location + "_cred_0000000000000000", options);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(docs(*opened), kTestIndexDocs);
  // One connect has to serve the whole open, however many files of the index are read.
  EXPECT_EQ(storage.connects.load(), 1);
  EXPECT_EQ(storage.last_url, (S3Url{"bucket", "team/index.bundle"}));
  // Asserted, not expected, because the next line dereferences it.
  ASSERT_TRUE(storage.last_options);
  EXPECT_EQ(storage.last_options->secret.expose(), "secret");
  // The index's metadata was read through a local copy in the location's cache directory.
  EXPECT_TRUE(std::filesystem::is_regular_file(source_cache_dir(location) / "meta.json"));
}

TEST_F(OpenBundleSource, S3BundleBehindTheRamCache) {
  ScopedEnv base("QUARRIX_CACHE_DIR", path("ram-assembly").string());
  ScopedEnv off("QUARRIX_DISABLE_TMP_CACHE", " On ");
  FakeStorage storage(path("index.bundle"));
  serve_from(storage);
  const std::string location = "s3://bucket/ram/index.bundle";
  // The RAM cache is shared by the whole process and may have been used before, so only the
  // difference between the two snapshots means anything.
  const auto before = ram_cache_global()->counters();
  auto opened = open_bundle_source(location, location, std::nullopt);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(docs(*opened), kTestIndexDocs);
  const auto after = ram_cache_global()->counters();
  // With the RAM cache switched off there are no fetches to count and nothing merges reads, so
  // both checks apply only when it is on.
  if (after.enabled()) {
    EXPECT_GT(after.fetches, before.fetches);
    // The test bundle fits in one default block: a handful of fetches, not one per index read.
    EXPECT_LE(storage.reads.load(), 2);
  }
  // No cache directory is made in this assembly.
  EXPECT_FALSE(std::filesystem::exists(path("ram-assembly")));
}

TEST_F(OpenBundleSource, S3BundleReadDirectlyWithoutEitherCache) {
  // The process-wide RAM cache reads its settings once; this holds when the test runs in a process of
  // its own, as under ctest.
  ScopedEnv capacity("QUARRIX_RAM_CACHE_BYTES", "0");
  // This call makes the cache if nothing has done so yet, which is why the capacity variable has
  // to be set above it.
  if (ram_cache_global()->capacity_bytes() != 0) GTEST_SKIP() << "the RAM cache was made earlier in this process";
  ScopedEnv base("QUARRIX_CACHE_DIR", path("direct").string());
  ScopedEnv off("QUARRIX_DISABLE_TMP_CACHE", "yes");
  FakeStorage storage(path("index.bundle"));
  serve_from(storage);
  auto opened = open_bundle_source("s3://bucket/direct.bundle", "s3://bucket/direct.bundle", std::nullopt);
  ASSERT_TRUE(opened) << opened.error().text();
  const int after_open = storage.reads.load();
  // Behind the RAM cache at most two reads are allowed for the same bundle; going past that here
  // shows that nothing merges them.
  EXPECT_GT(after_open, 2);
  // Every read of the index is a request of its own.
  const Searcher searcher = (*opened)->reader.searcher();
  // Loads a stored document after the open has finished, so that its reads can be told apart from
  // those of the open.
  ASSERT_TRUE(searcher.store_reader(0).get_document_bytes(3));
  EXPECT_GT(storage.reads.load(), after_open);
  EXPECT_FALSE(std::filesystem::exists(path("direct")));
}

TEST_F(OpenBundleSource, S3FailuresNameTheirStep) {
  std::ofstream(path("small.bundle"), std::ios::binary) << std::string(65535, ' ');
  std::ofstream(path("plain-file"), std::ios::binary) << "x";
  ScopedEnv on("QUARRIX_DISABLE_TMP_CACHE", std::nullopt);
  {
    // A cache base below a regular file cannot be made (ENOTDIR).
    ScopedEnv base("QUARRIX_CACHE_DIR", (path("plain-file") / "cache").string());
    // The bundle and the connector are good here, so the failure can come only from the cache
    // directory.
    FakeStorage storage(path("index.bundle"));
    serve_from(storage);
    auto opened = open_bundle_source("s3://b/k.bundle", "s3://b/k.bundle", std::nullopt);
    ASSERT_FALSE(opened);
    // rfind with position 0 can match only at the very start, so this is a prefix test; the rest
    // of the text comes from the system error.
    EXPECT_EQ(opened.error().message().rfind("cache dir error: ", 0), 0u) << opened.error().message();
  }
  for (const char* disabled : {"", "1"}) {
    SCOPED_TRACE(disabled);
    ScopedEnv off("QUARRIX_DISABLE_TMP_CACHE", disabled);
    ScopedEnv base("QUARRIX_CACHE_DIR", path("small-cache").string());
    FakeStorage storage(path("small.bundle"));
    serve_from(storage);
    auto opened = open_bundle_source("s3://b/small.bundle", "s3://b/small.bundle", std::nullopt);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(),
              "bundle open error: bundle too small (65535 bytes), need at least 65536 for footer");
  }
  // Takes the place of the connector from the loop, whose storage no longer exists, with one that
  // fails at the connect itself.
  set_s3_connector([](const S3Url& url, const std::optional<S3ClientOptions>&) -> IoResult<SharedByteSource> {
    return io_fail(IoError::other("S3 HEAD failed for bucket=" + url.bucket + " key=" + url.key));
  });
  // This key has no ".bundle" suffix: the scheme alone sends the location to the connector. The
  // connector's text must come back unchanged after the prefix.
  auto opened = open_bundle_source("s3://b/k", "s3://b/k", std::nullopt);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "S3 source error: S3 HEAD failed for bucket=b key=k");
}

}  // namespace
}  // namespace quarrix::client
