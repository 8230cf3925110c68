// The merge into S3 through the checking front over s3rver: a local folder and an uploaded bundle
// merged into one uploaded bundle, hostile bundle names refused before any file is written, and no
// temporary folder left behind on any path.

#include "quarrix-extension/quarrix-client/src/merge/merge_indices_s3.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "platform/s3/tests/s3_front.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/bundle_directory.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/local_file_source.hpp"
#include "quarrix-extension/quarrix-client/src/s3_upload/s3_put_object.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/segment_packer.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/tests/bundle_checker.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/index_writer.hpp"
#include "quarrix/src/schema/owned_value.hpp"

namespace quarrix::client {
namespace {

namespace fs = std::filesystem;
using plat::s3::testing::kBucket;

// Builds a committed index folder with one document per key, in the given order, under a schema of
// a single u64 field.
void write_source(const fs::path& folder, const std::vector<std::uint64_t>& keys) {
  fs::create_directories(folder);
  SchemaBuilder b;
  NumericOptions key;
  key.indexed = true;
  key.fast = true;
  ASSERT_TRUE(b.add_field(*FieldEntry::new_u64("key", key)));
  auto mmap = MmapDirectory::open(folder);
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap)));
  // The folder must hold a meta.json before open_index_folder can open it as an index.
  ASSERT_TRUE(save_new_index_meta(std::move(b).build(), IndexSettings{}, *managed));
  auto index = open_index_folder(folder);
  auto writer = IndexWriter::create(*index);
  ASSERT_TRUE(writer);
  // 0 is the id of "key", the first and only field added to the schema.
  for (std::uint64_t k : keys) (*writer)->add_document({{0, OwnedValue(k)}});
  ASSERT_TRUE((*writer)->commit());
  ASSERT_TRUE(IndexWriter::finish(std::move(*writer)));
}

// Packs with the same two calls merge_indices_s3 uses for its output, so the uploaded source has
// the layout extract_bundle reads.
std::vector<std::uint8_t> bundle_of(const fs::path& folder) {
  auto entries = collect_directory_files(folder);
  EXPECT_TRUE(entries);
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(assemble_bundle(*entries, out));
  return out;
}

// A bundle whose one file has the given name.
std::vector<std::uint8_t> bundle_named(const std::string& name) {
  // The packer accepts the name as it stands, so a name like "../x" gets into a bundle and it is
  // left to the extraction to refuse it.
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(assemble_bundle({{name, OwnedBytes::from_string("x")}}, out));
  return out;
}

// Gives each test its own S3 front, scratch folder and client options, and points TMPDIR into the
// scratch folder while the test runs.
class MergeS3 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(front_.port(), 0) << "the S3 front did not start";
    // Temporary folders of the merge go here, so what stays behind can be seen.
    fs::create_directory(dir_.path() / "tmp");
    const char* old = std::getenv("TMPDIR");
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", (dir_.path() / "tmp").c_str(), 1);
    options_.key_id = plat::SecretString(plat::s3::testing::kKeyId);
    options_.secret = plat::SecretString(plat::s3::testing::kSecret);
    // The port is known only once the front is running. Path style puts the bucket into the URL
    // path, as a bare IP address has no host name to prefix with a bucket.
    options_.endpoint = "http://127.0.0.1:" + std::to_string(front_.port());
    options_.url_style = "path";
  }
  void TearDown() override {
    // TMPDIR belongs to the whole process, so later tests would inherit a folder that is gone. An
    // unset variable is unset again rather than left empty.
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1); else ::unsetenv("TMPDIR");
  }

  void put(const std::string& key, const std::vector<std::uint8_t>& bytes) {
    // A failed ASSERT leaves only this helper; the test itself goes on with the failure recorded.
    ASSERT_TRUE(s3_put_object(kBucket, key, bytes, options_));
  }
  // Reads the object back through the platform client directly, so the check does not lean on the
  // S3 source code the merge uses. The range runs from 0 to the length HEAD reported, tied to the
  // same etag.
  std::vector<std::uint8_t> get(const std::string& key) {
    auto client = plat::s3::S3Client(*plat::s3::S3Runtime::create(1), front_.config());
    auto head = client.head_object(kBucket, key);
    EXPECT_TRUE(head);
    auto bytes = client.get_object_range(kBucket, key, {0, *head->content_length, *head->content_length, head->etag});
    EXPECT_TRUE(bytes);
    return *bytes;
  }
  // The folder itself stays in place; only what a merge left inside it counts.
  bool tmp_is_empty() const { return fs::is_empty(dir_.path() / "tmp"); }

  plat::s3::testing::S3Front front_;
  plat::testing::TempDir dir_;
  std::optional<std::string> old_tmpdir_;
  S3ClientOptions options_;
};

TEST_F(MergeS3, LocalFolderAndBundleMergeIntoAnUploadedBundle) {
  write_source(dir_.path() / "a", {1, 2, 3});
  write_source(dir_.path() / "b", {40, 50});
  put("src/b.bundle", bundle_of(dir_.path() / "b"));
  put("out.bundle", {1, 2, 3});  // an existing output object is replaced

  std::vector<std::string> evicted;
  const std::string a = (dir_.path() / "a").string();
  auto stats = merge_indices_s3({a, "s3://bkt/src/b.bundle"}, "s3://bkt/out.bundle", options_,
                                [&](std::string_view p) { evicted.emplace_back(p); });
  ASSERT_TRUE(stats) << stats.error().message();
  // Three keys from `a` and two from the bundle give 5 rows; the minimum 1 comes from the first
  // source and the maximum 50 from the second.
  EXPECT_EQ(*stats, R"({"row_count":5,"columns":[{"column":"key","min":"1","max":"50"}]})");
  EXPECT_TRUE(tmp_is_empty());
  // The extracted folder is evicted by the merge (its name is temporary), then the S3 locations.
  ASSERT_EQ(evicted.size(), 5u);
  // The five calls are `a`, the extracted folder, the temporary merged folder, then the two S3
  // locations. Entries 1 and 2 have random names, so they are left out of the comparison.
  EXPECT_EQ(evicted[0], a);
  EXPECT_EQ(std::vector<std::string>(evicted.begin() + 3, evicted.end()),
            (std::vector<std::string>{"s3://bkt/src/b.bundle", "s3://bkt/out.bundle"}));

  const auto bytes = get("out.bundle");
  const fs::path local = dir_.path() / "out.bundle";
  // The stream is a temporary, closed and flushed at the end of this statement, before
  // check_bundle opens the file.
  std::ofstream(local, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  const auto checked = testing::check_bundle(local);
  ASSERT_FALSE(checked.empty());
  // The index folder's dot files must not be packed into the bundle.
  for (const auto& e : checked) EXPECT_FALSE(e.name.starts_with('.')) << e.name;
  // Opens the download as an index would be: footer, bundle directory, then meta.json, which must
  // list one segment holding the 5 documents.
  auto opened = read_bundle_footer(*LocalFileSource::open(local));
  ASSERT_TRUE(opened);
  auto managed = ManagedDirectory::wrap(std::make_unique<BundleDirectory>(std::move(*opened)));
  SegmentMetaInventory inventory;
  auto meta = load_index_meta(*managed, inventory);
  ASSERT_TRUE(meta) << meta.error().text();
  ASSERT_EQ(meta->segments.size(), 1u);
  EXPECT_EQ(meta->segments[0].max_doc(), 5u);
}

// The cases stop the merge at different stages, from the empty source list to the output URL,
// which is parsed only after a complete merge.
TEST_F(MergeS3, FailuresRemoveEveryTemporaryFolder) {
  write_source(dir_.path() / "a", {1});
  put("evil-parent", bundle_named("../x"));
  put("evil-sep", bundle_named("a/b"));
  // Ten bytes, far below the 65536 the footer reader needs, so the object is found by HEAD but
  // fails to open as a bundle.
  put("not-a-bundle", std::vector<std::uint8_t>(10, 1));
  const std::string a = (dir_.path() / "a").string();
  struct Case {
    std::vector<std::string> sources;
    std::string output;
    // Compared as a prefix, so a case may leave off the underlying cause, as the last one does.
    std::string message;
  } cases[] = {
      {{}, "s3://bkt/o", "merge_indices_s3: no source paths provided"},
      {{"s3://bkt"}, "s3://bkt/o", "invalid S3 URL: s3://bkt"},
      {{"s3://bkt/missing"}, "s3://bkt/o", "S3 source error for 's3://bkt/missing': S3 HEAD failed for bucket=bkt key=missing"},
      {{"s3://bkt/not-a-bundle"}, "s3://bkt/o",
       "bundle open error for 's3://bkt/not-a-bundle': bundle too small (10 bytes), need at least 65536 for footer"},
      {{a, "s3://bkt/evil-parent"}, "s3://bkt/o",
       R"(failed to extract bundle 's3://bkt/evil-parent': invalid bundle file name: "../x")"},
      {{"s3://bkt/evil-sep"}, "s3://bkt/o", R"(failed to extract bundle 's3://bkt/evil-sep': invalid bundle file name: "a/b")"},
      {{a}, (dir_.path() / "local-out").string(), "invalid S3 output URL: " + (dir_.path() / "local-out").string()},
      {{a, "s3://bkt/x"}, "s3://bkt/o", "S3 source error for 's3://bkt/x': "},
  };
  for (const Case& c : cases) {
    auto merged = merge_indices_s3(c.sources, c.output, options_);
    ASSERT_FALSE(merged) << c.message;
    EXPECT_TRUE(merged.error().message().starts_with(c.message)) << merged.error().message();
    // This also catches an escaping name: "../x" joined to an extracted folder would land directly
    // in tmp.
    EXPECT_TRUE(tmp_is_empty()) << c.message;
  }
  // The merge for this case ran to the end in a temporary folder, and its refused output path must
  // not have been created.
  EXPECT_FALSE(fs::exists(dir_.path() / "local-out"));
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));
  // An upload the store refuses.
  auto refused = merge_indices_s3({a}, "s3://no-such-bucket/o", options_);
  // Here the merge and the packing succeed and only the PUT fails, so the output folder was
  // already filled when the error came back.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("S3 upload failed: S3 PUT failed: service error\n  caused by: "))
      << refused.error().message();
  EXPECT_TRUE(tmp_is_empty());
}

TEST(BundleFileNames, OnlyOnePlainComponent) {
  // Odd but harmless to a path join: "..x" is not "..", and a space, a quote or a newline does not
  // separate components.
  for (const char* ok : {"meta.json", "abc.idx", "..x", "x..", " ", "q\"\n"}) EXPECT_TRUE(check_bundle_file_name(ok)) << ok;
  // Each refused name is paired with its quoted form in the message. The name with a NUL is built
  // with length 3, since the bare literal would end at "a", which is a valid name.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", R"("")"},          {".", R"(".")"},         {"..", R"("..")"},        {"/etc", R"("/etc")"},
      {"a\\b", R"("a\\b")"},  {"C:x", R"("C:x")"},     {std::string("a\0b", 3), R"("a\0b")"},
      {"q\"/\n", R"("q\"/\n")"}};
  for (const auto& [name, quoted] : refused) {
    auto checked = check_bundle_file_name(name);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().message(), "invalid bundle file name: " + quoted);
  }
}

}  // namespace
}  // namespace quarrix::client
