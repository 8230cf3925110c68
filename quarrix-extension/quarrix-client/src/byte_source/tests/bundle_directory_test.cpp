/*
 * Checks that a bundle serves the same bytes as the folder it was packed from and refuses changes.
 * The fixture writes a folder, has it packed, reads the footer through a LocalFileSource and
 * builds the directory under test from the result, so each fixture test starts from a fresh
 * bundle. Its tests compare contents, name lookup, refused writes and reads after truncation. The
 * BundleFileHandle tests work without the fixture, over a plain file or a FaultySource, so that
 * offsets, bounds and source errors can be set exactly.
 */
#include "quarrix-extension/quarrix-client/src/byte_source/bundle_directory.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/local_file_source.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/tests/bundle_packer.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/tests/faulty_source.hpp"
#include "quarrix/ownedbytes/owned_bytes.hpp"

namespace quarrix::client {
namespace {

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the packer or an open looks at it.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A bundle of seven files packed by the independent packer; the folder is kept for comparison.
class BundleDirectoryTest : public ::testing::Test {
 protected:
  // Segments grow by 300 bytes: seg0 is empty, seg1 holds 300 letters b and seg5 1500 letters f,
  // so a zero-length entry is covered too. A fatal assertion here makes the framework skip the
  // test body, so the tests use directory_ without a null check.
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "index");
    for (int i = 0; i < 6; ++i) write_file(dir_ / "index" / ("seg" + std::to_string(i) + ".idx"), std::string(300 * i, 'a' + i));
    write_file(dir_ / "index" / "meta.json", R"({"segments":[]})");
    testing::pack_folder(dir_ / "index", bundle_path());
    auto source = LocalFileSource::open(bundle_path());
    ASSERT_TRUE(source);
    auto opened = read_bundle_footer(*source);
    ASSERT_TRUE(opened) << opened.error().message();
    directory_ = std::make_unique<BundleDirectory>(std::move(*opened));
  }

  std::filesystem::path bundle_path() const { return dir_ / "index.bundle"; }

  // Members are destroyed in reverse order, so directory_ gives up its bundle source before the
  // temporary folder goes; keep dir_ declared first.
  plat::testing::TempDir dir_;
  std::unique_ptr<BundleDirectory> directory_;
};

// The walk over the original folder finds a file the bundle lost or altered, and the count of 7
// finds one too many. Both read paths are compared: the whole-file atomic_read and the slice from
// open_read.
TEST_F(BundleDirectoryTest, ServesEveryFileOfTheFolder) {
  EXPECT_EQ(directory_->debug_text(), "BundleDirectory(7 files)");
  EXPECT_EQ(directory_->box_clone()->debug_text(), "BundleDirectory(7 files)");
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "index")) {
    const auto name = entry.path().filename();
    SCOPED_TRACE(name.string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto whole = directory_->atomic_read(name);
    ASSERT_TRUE(whole);
    EXPECT_EQ(text_of(*whole), expected);
    auto slice = directory_->open_read(name);
    ASSERT_TRUE(slice);
    auto bytes = slice->read_bytes();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->as_string_view(), expected);
  }
}

// No case folding and no removal of "./" or a trailing slash takes place. A name that is not valid
// UTF-8 is reported by exists as absent, not as an error.
TEST_F(BundleDirectoryTest, NamesMatchByteForByte) {
  struct Case {
    std::filesystem::path path;
    bool present;
  };
  for (const Case& c : {Case{"meta.json", true}, Case{"Meta.json", false}, Case{"META.JSON", false},
                        Case{"./meta.json", false}, Case{"meta.json/", false}, Case{"", false},
                        Case{std::string("meta\xff.json"), false}}) {
    SCOPED_TRACE(c.path.string());
    auto exists = directory_->exists(c.path);
    ASSERT_TRUE(exists);
    EXPECT_EQ(*exists, c.present);
    auto handle = directory_->get_file_handle(c.path);
    auto whole = directory_->atomic_read(c.path);
    EXPECT_EQ(handle.has_value(), c.present);
    EXPECT_EQ(whole.has_value(), c.present);
    if (!c.present) {
      EXPECT_EQ(handle.error().kind(), OpenReadError::Kind::FileDoesNotExist);
      EXPECT_EQ(handle.error().path(), c.path);
      EXPECT_EQ(whole.error().kind(), OpenReadError::Kind::FileDoesNotExist);
    }
  }
}

TEST_F(BundleDirectoryTest, WritesAreRefusedAndLeaveNothing) {
  const auto size_before = std::filesystem::file_size(bundle_path());
  const std::vector<std::uint8_t> data{1, 2, 3};

  auto written = directory_->atomic_write("meta.json", data);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(written.error().message(), "BundleDirectory is read-only");
  EXPECT_FALSE(directory_->atomic_write("new.json", data));

  // The answer does not depend on whether the name is in the bundle: opening for write reports an
  // existing file even for new.idx, and deleting reports a missing one even for meta.json.
  for (const char* name : {"meta.json", "new.idx"}) {
    auto opened = directory_->open_write(name);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), OpenWriteError::Kind::FileAlreadyExists);
    EXPECT_EQ(opened.error().path(), name);
    auto deleted = directory_->delete_file(name);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind, DeleteFileError::Kind::FileDoesNotExist);
    EXPECT_EQ(deleted.error().filepath, name);
  }
  // These succeed although nothing can change, so a caller that syncs, locks or watches its
  // directory needs no special case for a bundle.
  EXPECT_TRUE(directory_->sync_directory());
  EXPECT_TRUE(directory_->acquire_lock(LockSpec{}));
  EXPECT_TRUE(directory_->watch([] {}));

  EXPECT_EQ(std::filesystem::file_size(bundle_path()), size_before);
  EXPECT_FALSE(*directory_->exists("new.json"));
  EXPECT_FALSE(*directory_->exists("new.idx"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // the folder and the bundle, nothing else
}

// The source keeps the length taken at open, so its range check still passes after the cut to 100
// bytes. The 1500 bytes of seg5 cannot fit in what is left, so the positional read reaches the end
// of the file. get_file_handle still succeeds because it needs just the table in memory; the
// failure shows at read_bytes.
TEST_F(BundleDirectoryTest, TruncatedBundleReadsFail) {
  const auto length = directory_->files()->at("seg5.idx").length;
  std::filesystem::resize_file(bundle_path(), 100);
  auto whole = directory_->atomic_read("seg5.idx");
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind(), OpenReadError::Kind::IoError);
  EXPECT_EQ(whole.error().path(), "seg5.idx");
  EXPECT_EQ(whole.error().io()->message(), "failed to fill the requested file range");
  auto handle = directory_->get_file_handle("seg5.idx");
  ASSERT_TRUE(handle);
  auto part = (*handle)->read_bytes(ByteRange{0, length});
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().message(), "failed to fill the requested file range");
}

TEST(BundleFileHandle, ReadsItsOwnRangeOfTheSource) {
  plat::testing::TempDir dir;
  std::string content(3000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
  write_file(dir / "b.bundle", content);
  auto source = LocalFileSource::open(dir / "b.bundle");
  ASSERT_TRUE(source);
  // The handle is a window on file bytes 1000 to 1015. The pattern wraps at 1012 (4 times 253), so
  // the window holds 241 to 252 and then 0 to 3.
  const BundleFileHandle handle(*source, 1000, 16);
  EXPECT_EQ(handle.len(), 16u);
  EXPECT_EQ(handle.debug_text(), "BundleFileHandle(offset=1000, length=16)");

  struct Case {
    ByteRange range;
    bool ok;
  };
  // Ranges are relative to the window: 4..9 reads file bytes 1004 to 1008. The empty 16..16 at the
  // end is allowed, while 0..17 is refused although the file does have byte 1016, so the bound is
  // the handle's own. An inverted 10..5 is an error here, whereas LocalFileSource answers such a
  // range with an empty buffer.
  for (const Case& c : {Case{{0, 16}, true}, Case{{4, 9}, true}, Case{{16, 16}, true}, Case{{0, 17}, false},
                        Case{{10, 5}, false}, Case{{17, 20}, false}}) {
    SCOPED_TRACE(std::to_string(c.range.start) + ".." + std::to_string(c.range.end));
    auto bytes = handle.read_bytes(c.range);
    ASSERT_EQ(bytes.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(bytes.error().kind(), IoErrorKind::InvalidInput);
      continue;
    }
    EXPECT_EQ(bytes->as_string_view(), content.substr(1000 + c.range.start, c.range.len()));
  }

  auto deferred = handle.read_bytes_async(ByteRange{0, 4}).get();
  ASSERT_FALSE(deferred);
  EXPECT_EQ(deferred.error().kind(), IoErrorKind::Unsupported);
  EXPECT_EQ(deferred.error().message(), "Async read is not supported.");
}

TEST(BundleFileHandle, SourceFaultsAreErrorValues) {
  using testing::FaultySource;
  // The request 0..20 becomes 10..30 at the source, which returns 19 bytes. The handle has to
  // compare the size it got with the size it asked for, or the missing byte would pass unnoticed.
  const BundleFileHandle short_reads(std::make_shared<FaultySource>(100, FaultySource::Fault::ShortBuffer), 10, 50);
  auto bytes = short_reads.read_bytes(ByteRange{0, 20});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind(), IoErrorKind::InvalidData);

  const BundleFileHandle failing(std::make_shared<FaultySource>(100, FaultySource::Fault::ReadError), 10, 50);
  auto failed = failing.read_bytes(ByteRange{0, 20});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "connection reset");

  // An entry at offset 10 with length 50 makes atomic_read ask for 10..60 and get 49 bytes; the
  // directory reports this as an OpenReadError that carries the file name.
  auto table = std::make_shared<BundleFileTable>(BundleFileTable{{"f", {10, 50}}});
  const BundleDirectory directory(std::make_shared<FaultySource>(100, FaultySource::Fault::ShortBuffer), table);
  auto whole = directory.atomic_read("f");
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind(), OpenReadError::Kind::IoError);
  EXPECT_EQ(whole.error().path(), "f");
}

}  // namespace
}  // namespace quarrix::client
