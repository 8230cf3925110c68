// The merge into S3 through its C entry point, against the checking S3 front over s3rver: a local
// folder and an uploaded bundle merged into one uploaded bundle, the cache entries dropped, and an
// upload the store refuses reported with its causes.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/s3/tests/s3_front.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/byte_source/bundle_directory.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/bundle_footer.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/local_file_source.hpp"
#include "quarrix-extension/quarrix-client/src/cache/cached_index_opener.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/tests/scan_fixture.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/segment_packer.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/tests/bundle_checker.hpp"
#include "quarrix/src/index/meta_file.hpp"

namespace quarrix::client {
namespace {

namespace fs = std::filesystem;
using plat::s3::testing::kBucket;
using testing::ScanDoc;

std::string last_error() {
  const char* text = quarrix_last_error();
  return text == nullptr ? "<none>" : text;
}

// Ids are the prefix plus a counter from 0, so two calls with the same prefix repeat ids:
// docs("a", 4) and docs("a", 6) share a0 to a3.
std::vector<ScanDoc> docs(const std::string& prefix, int n) {
  std::vector<ScanDoc> out;
  for (int i = 0; i < n; ++i) out.push_back({prefix + std::to_string(i), static_cast<std::uint64_t>(i), "body"});
  return out;
}

// Runs each test against its own S3 front and temporary folder. Members are destroyed in reverse
// order, so client_ goes before the front it talks to. The index cache is shared by the whole
// process and is therefore cleared before and after each test, which lets a test check its size.
class MergeS3Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(front_.port(), 0) << "the S3 front did not start";
    quarrix_index_cache_clear();
    endpoint_ = "http://127.0.0.1:" + std::to_string(front_.port());
    // options_ borrows the characters of endpoint_, so endpoint_ must be set first and stay
    // unchanged while the options are in use.
    options_ = {plat::s3::testing::kKeyId, plat::s3::testing::kSecret, nullptr, nullptr, endpoint_.c_str(), "path", 0};
    client_ = std::make_unique<plat::s3::S3Client>(*plat::s3::S3Runtime::create(1), front_.config());
  }
  void TearDown() override { quarrix_index_cache_clear(); }

  void put(const std::string& key, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(client_->put_object(kBucket, key, bytes));
  }
  // Reads a whole object: the head request supplies the length and etag that the range read needs.
  // The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns
  // a value.
  std::vector<std::uint8_t> get(const std::string& key) {
    auto head = client_->head_object(kBucket, key);
    EXPECT_TRUE(head);
    auto bytes = client_->get_object_range(kBucket, key, {0, *head->content_length, *head->content_length, head->etag});
    EXPECT_TRUE(bytes);
    return *bytes;
  }

  plat::s3::testing::S3Front front_;
  plat::testing::TempDir dir_;
  std::string endpoint_;
  QuarrixS3Options options_{};
  std::unique_ptr<plat::s3::S3Client> client_;
};

TEST_F(MergeS3Entry, FolderAndBundleMergeIntoOneUploadedBundle) {
  const fs::path a = dir_.path() / "a";
  const fs::path b = dir_.path() / "b";
  // Two segments of 4 and 6 documents, with document 0 of the second deleted, leave 9 live. The
  // folder b below adds 3, so the merge has to produce 12.
  testing::write_scan_index(a, {{docs("a", 4), {}}, {docs("a", 6), {0}}});
  testing::write_scan_index(b, {{docs("b", 3), {}}});
  auto entries = collect_directory_files(b);
  ASSERT_TRUE(entries);
  std::vector<std::uint8_t> bundle;
  ASSERT_TRUE(assemble_bundle(*entries, bundle));
  put("src/b.bundle", bundle);

  // The bundle source, once read, is cached; the merge drops it with the output.
  ASSERT_EQ(quarrix_warmup("s3://bkt/src/b.bundle", &options_), 0) << last_error();
  // Confirms that the warmup filled the cache; otherwise finding it empty after the merge would
  // prove nothing.
  ASSERT_GE(index_cache_global().size(), 1U);

  // A local folder and an S3 URL may be mixed in one source list. The first pointer borrows from
  // a, which must outlive the calls.
  const char* sources[] = {a.c_str(), "s3://bkt/src/b.bundle"};
  char* json = nullptr;
  ASSERT_EQ(quarrix_merge_indices(sources, 2, "s3://bkt/out.bundle", &json, &options_), 0) << last_error();
  ASSERT_NE(json, nullptr);
  EXPECT_TRUE(std::string(json).starts_with(R"({"row_count":12,)")) << json;
  quarrix_free_string(json);
  EXPECT_EQ(index_cache_global().size(), 0U);

  const fs::path local = dir_.path() / "out.bundle";
  const auto bytes = get("out.bundle");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // check_bundle opens the file.
  std::ofstream(local, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto checked = testing::check_bundle(local);
  ASSERT_FALSE(checked.empty());
  // Dot-named files of the index folder must not end up in the bundle.
  for (const auto& e : checked) EXPECT_FALSE(e.name.starts_with('.')) << e.name;
  // Opens the downloaded bundle as a read-only check of its own: footer, then directory, then
  // index metadata, independent of the JSON the merge returned.
  auto opened = read_bundle_footer(*LocalFileSource::open(local));
  ASSERT_TRUE(opened) << opened.error().text();
  auto managed = ManagedDirectory::wrap(std::make_unique<BundleDirectory>(std::move(*opened)));
  ASSERT_TRUE(managed);
  auto meta = load_index_meta(*managed, SegmentMetaInventory());
  ASSERT_TRUE(meta) << meta.error().text();
  ASSERT_EQ(meta->segments.size(), 1U);
  // max_doc also counts deleted documents, so 12 instead of 13 shows that the merge dropped the
  // deleted one for good.
  EXPECT_EQ(meta->segments[0].max_doc(), 12U);
}

TEST_F(MergeS3Entry, RefusedUploadAndLocalOutputFailWithTheirTexts) {
  const fs::path a = dir_.path() / "a";
  testing::write_scan_index(a, {{docs("a", 2), {}}});
  const char* sources[] = {a.c_str()};
  char* json = nullptr;
  // The source is valid and the bucket does not exist, so the failure comes from the upload. The
  // fixed start of the text is compared and the store's own cause after it is left open.
  EXPECT_EQ(quarrix_merge_indices(sources, 1, "s3://no-such-bucket/o", &json, &options_), -1);
  EXPECT_TRUE(last_error().starts_with("S3 upload failed: S3 PUT failed: service error\n  caused by: ")) << last_error();
  EXPECT_EQ(json, nullptr);
  const std::string local = (dir_.path() / "out").string();
  // This entry point writes to S3 URLs; a local output path is refused by name, and nothing may be
  // created there.
  EXPECT_EQ(quarrix_merge_indices(sources, 1, local.c_str(), &json, &options_), -1);
  EXPECT_EQ(last_error(), "invalid S3 output URL: " + local);
  EXPECT_FALSE(fs::exists(local));
}

}  // namespace
}  // namespace quarrix::client
