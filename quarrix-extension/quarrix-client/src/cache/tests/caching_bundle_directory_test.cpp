/*
 * Tests a directory that serves a bundle's files through copies on disk. A small data file plays
 * the bundle, a handwritten table maps names to byte ranges in it, and make() builds a caching
 * directory over both below a temporary cache base. The tests open or read entries and then
 * inspect, edit, block or remove the copies, to see when a copy is used, when the bytes are
 * fetched again and when they are served from memory. The naming of cache directories, the refusal
 * of unusable ones and the refusal of writes are checked as well.
 */
#include "quarrix-extension/quarrix-client/src/cache/caching_bundle_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/local_file_source.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/tests/faulty_source.hpp"
#include "quarrix-extension/quarrix-client/src/cache/cache_dir.hpp"

namespace quarrix::client {
namespace {

namespace fs = std::filesystem;

// Replaces an existing file. The stream is a temporary that closes at the end of the statement, so
// the content is readable once this returns.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
  // A file that cannot be opened reads as an empty string here, so a missing copy shows up as
  // wrong content.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string handle_text(const SharedFileHandle& handle) {
  auto bytes = handle->read_bytes(ByteRange{0, handle->len()});
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->as_string_view()) : std::string();
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order. The list covers all entries, so comparing it exactly
  // also shows that no temporary file is left.
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so the mode is that of the entry itself. If it fails,
  // the zeroed struct makes the result 0, which matches no expected mode.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(CacheDir, HashesTheLocationWithFnv1a64) {
  // Published FNV-1a-64 vectors.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);

  plat::testing::ScopedEnv base("QUARRIX_CACHE_DIR", "/base");
  // The directory name is the location's hash as 16 hexadecimal digits, here the value checked for
  // "a" above.
  EXPECT_EQ(source_cache_dir("a"), fs::path("/base/af63dc4c8601ec8c"));
  // The location is hashed byte for byte, so letter case in the bucket name matters.
  EXPECT_NE(source_cache_dir("s3://b/k"), source_cache_dir("s3://B/k"));
  {
    plat::testing::ScopedEnv empty("QUARRIX_CACHE_DIR", "");
    EXPECT_EQ(source_cache_dir(""), fs::path("cbf29ce484222325"));
  }
  plat::testing::ScopedEnv unset("QUARRIX_CACHE_DIR", std::nullopt);
  // The effective user id in the name keeps users apart in a temporary directory they share.
  EXPECT_EQ(quarrix_cache_dir(), fs::temp_directory_path() / ("quarrix-cache-" + std::to_string(::geteuid())));
}

// A bundle whose file table is written by hand over a plain data file, so that it can hold names no
// folder can: "..", ".", "", and names with a slash.
class CachingBundleDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The literals join into 34 bytes, in pieces of 10, 6, 7, 5 and 6.
    write_file(dir_ / "data", "{\"meta\":1}" "DOTDOT" "SUBFILE" "EMPTY" "DOTONE");
    auto source = LocalFileSource::open(dir_ / "data");
    ASSERT_TRUE(source);
    source_ = *source;
    // Each range is an offset and a length: "sub/x.idx" at 16 with length 7 is SUBFILE. The two
    // long names reuse earlier ranges and stand on either side of the usual limit of 255 bytes for
    // a file name.
    files_ = std::make_shared<const BundleFileTable>(BundleFileTable{
        {"meta.json", {0, 10}}, {"..", {10, 6}}, {"sub/x.idx", {16, 7}}, {"", {23, 5}}, {".", {28, 6}},
        {std::string(255, 'l'), {0, 10}}, {std::string(256, 'l'), {10, 6}}});
    // Only the base is made here; the directory of each location is left to create().
    fs::create_directory(dir_ / "cache");
  }

  // Each call gives a new directory object with no stored handles, over the same source, table and
  // disk cache.
  IoResult<std::unique_ptr<CachingBundleDirectory>> make(const std::string& location = "s3://bucket/idx.bundle") {
    return CachingBundleDirectory::create(BundleDirectory(source_, files_), location);
  }

  fs::path cache_base() const { return dir_ / "cache"; }

  // Declared before env_, whose initializer uses this path; members are initialized in the order
  // of declaration.
  plat::testing::TempDir dir_;
  plat::testing::ScopedEnv env_{"QUARRIX_CACHE_DIR", (dir_ / "cache").string()};
  SharedByteSource source_;
  SharedBundleFileTable files_;
};

TEST_F(CachingBundleDirectoryTest, FirstOpenLeavesAPrivateCopyAndLaterOpensReuseIt) {
  auto directory = make();
  ASSERT_TRUE(directory) << directory.error().message();
  const fs::path cache_dir = (*directory)->cache_dir();
  EXPECT_EQ(cache_dir, source_cache_dir("s3://bucket/idx.bundle"));
  // Only the owner may enter the cache directory or, as checked below, read the copy.
  EXPECT_EQ(mode_of(cache_dir), 0700u);
  EXPECT_EQ((*directory)->debug_text(),
            "CachingBundleDirectory(cache_dir=\"" + cache_dir.string() + "\", inner=BundleDirectory(7 files))");

  auto first = (*directory)->get_file_handle("meta.json");
  ASSERT_TRUE(first);
  EXPECT_EQ(handle_text(*first), "{\"meta\":1}");
  EXPECT_EQ((*first)->debug_text(), "LocalCacheFileHandle(length=10)");
  EXPECT_EQ(entries_of(cache_dir), std::vector<std::string>{"meta.json"});
  EXPECT_EQ(mode_of(cache_dir / "meta.json"), 0600u);

  // The same directory, and any copy of it, hands back the stored handle.
  auto again = (*directory)->box_clone()->get_file_handle("meta.json");
  ASSERT_TRUE(again);
  // Compares addresses, not contents: the copy of the directory shares the stored handles instead
  // of opening the file again.
  EXPECT_EQ(again->get(), first->get());

  // A later directory for the same location serves the copy on disk: a same-size edit shows through.
  write_file(cache_dir / "meta.json", "{\"meta\":2}");
  // This object has no stored handle yet, so it has to look at the disk. The edited copy still has
  // the table's 10 bytes and is accepted, since its content is not compared with the bundle.
  auto later = make();
  ASSERT_TRUE(later);
  auto reused = (*later)->get_file_handle("meta.json");
  ASSERT_TRUE(reused);
  EXPECT_EQ(handle_text(*reused), "{\"meta\":2}");
  auto whole = (*later)->atomic_read("meta.json");
  ASSERT_TRUE(whole);
  EXPECT_EQ(text_of(*whole), "{\"meta\":2}");
}

TEST_F(CachingBundleDirectoryTest, LongestFileNameIsCached) {
  auto directory = make();
  ASSERT_TRUE(directory);
  // A temporary name made by adding to this one would be too long for the file system, so the case
  // shows that such an entry can still be written.
  const std::string name(255, 'l');
  auto handle = (*directory)->get_file_handle(name);
  ASSERT_TRUE(handle) << handle.error().text();
  EXPECT_EQ(handle_text(*handle), "{\"meta\":1}");
  EXPECT_EQ(entries_of((*directory)->cache_dir()), std::vector<std::string>{name});
}

TEST_F(CachingBundleDirectoryTest, AnotherProcessServesTheCopyWithoutFetching) {
  auto directory = make();
  ASSERT_TRUE(directory);
  // Puts the copy on disk before the fork, so the child has something to find.
  ASSERT_TRUE((*directory)->get_file_handle("meta.json"));
  // The child inherits the parent's memory, stored handles included, so it makes a directory of
  // its own below.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Every read of this bundle fails, so only the copy on disk can answer.
    auto failing = std::make_shared<const testing::FaultySource>(100, testing::FaultySource::Fault::ReadError);
    auto again = CachingBundleDirectory::create(BundleDirectory(failing, files_), "s3://bucket/idx.bundle");
    // _exit ends the child without running the fixture's teardown or exit handlers, which belong
    // to the parent. The code tells the step: 2 for creating the directory, 3 for opening the
    // file, 4 for wrong bytes.
    if (!again) ::_exit(2);
    auto handle = (*again)->get_file_handle("meta.json");
    if (!handle) ::_exit(3);
    auto bytes = (*handle)->read_bytes(ByteRange{0, 10});
    ::_exit(bytes && bytes->as_string_view() == "{\"meta\":1}" ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code below means something only if the child ended normally and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CachingBundleDirectoryTest, ConcurrentFirstOpensEachGetAWorkingHandle) {
  auto directory = make();
  ASSERT_TRUE(directory);
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      auto handle = (*directory)->get_file_handle("meta.json");
      // A failed open leaves this thread's slot empty, and the comparison after the join reports
      // it.
      if (handle) seen[i] = handle_text(*handle);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& text : seen) EXPECT_EQ(text, "{\"meta\":1}");
  // However many threads fetched the file, one copy under its final name remains.
  EXPECT_EQ(entries_of((*directory)->cache_dir()), std::vector<std::string>{"meta.json"});
}

TEST_F(CachingBundleDirectoryTest, CopyOfTheWrongSizeIsFetchedAgain) {
  // The table gives 10 bytes. The second text has 19 and the third 2, so copies that are too long
  // and too short are both covered.
  for (const std::string stale : {"", "{\"meta\":1} and more", "{}"}) {
    SCOPED_TRACE(stale);
    // A new object in each round has no stored handle from the round before, so the copy on disk
    // has to be examined.
    auto directory = make();
    ASSERT_TRUE(directory);
    write_file((*directory)->cache_dir() / "meta.json", stale);
    auto whole = (*directory)->atomic_read("meta.json");
    ASSERT_TRUE(whole);
    EXPECT_EQ(text_of(*whole), "{\"meta\":1}");
    EXPECT_EQ(read_file((*directory)->cache_dir() / "meta.json"), "{\"meta\":1}");

    // The read above has repaired the copy. It is spoiled again so that opening a handle must
    // detect the wrong size by itself.
    write_file((*directory)->cache_dir() / "meta.json", stale);
    auto handle = (*directory)->get_file_handle("meta.json");
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle_text(*handle), "{\"meta\":1}");
    EXPECT_EQ(read_file((*directory)->cache_dir() / "meta.json"), "{\"meta\":1}");
  }
}

TEST_F(CachingBundleDirectoryTest, OddNamesAreReadThroughAndNeverCached) {
  auto directory = make();
  ASSERT_TRUE(directory);
  const fs::path cache_dir = (*directory)->cache_dir();
  // None of these can be a plain file inside the cache directory: "." and ".." are directories, a
  // slash adds a path step, and 256 bytes is more than a file name usually may have.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"..", "DOTDOT"}, {".", "DOTONE"}, {"", "EMPTY"}, {"sub/x.idx", "SUBFILE"}, {std::string(256, 'l'), "DOTDOT"}};
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    auto handle = (*directory)->get_file_handle(name);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle_text(*handle), content);
    auto whole = (*directory)->atomic_read(name);
    ASSERT_TRUE(whole);
    EXPECT_EQ(text_of(*whole), content);
  }
  EXPECT_TRUE(entries_of(cache_dir).empty());
  // A copy written through ".." would have landed here, so the base must still hold nothing but
  // the location's directory.
  EXPECT_EQ(entries_of(cache_base()), std::vector<std::string>{cache_dir.filename().string()});

  // A leftover file whose name is not in the table is never served; the last component of a
  // slashed name does not reach a copy of another entry.
  write_file(cache_dir / "ghost", "left over");
  // Seven bytes, the same as SUBFILE, so a size check alone would accept this file if the lookup
  // ever dropped "sub/".
  write_file(cache_dir / "x.idx", "WRONG!!");
  for (const std::string name : {"ghost", "other/ghost"}) {
    auto handle = (*directory)->get_file_handle(name);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().kind(), OpenReadError::Kind::FileDoesNotExist);
    EXPECT_FALSE((*directory)->atomic_read(name));
  }
  auto slashed = (*directory)->atomic_read("sub/x.idx");
  ASSERT_TRUE(slashed);
  EXPECT_EQ(text_of(*slashed), "SUBFILE");
}

// A copy that cannot be kept (a directory in its place, or the whole cache directory removed by a drop
// of the location meanwhile) does not fail the open: the fetched bytes serve the file from memory.
TEST_F(CachingBundleDirectoryTest, CacheFileThatCannotBeWrittenIsServedFromMemory) {
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "cache directory removed" : "copy's place taken");
    // The rounds use different locations, so the directory blocked or removed in one is not met in
    // the other.
    auto directory = make(dropped ? "s3://bkt/dropped.bundle" : "s3://bkt/taken.bundle");
    ASSERT_TRUE(directory);
    const fs::path cache_dir = (*directory)->cache_dir();
    if (dropped) {
      fs::remove_all(cache_dir);
    } else {
      // A directory in the copy's place makes the rename fail (EISDIR) even for root.
      fs::create_directory(cache_dir / "meta.json");
      // With an entry inside, a plain remove of "meta.json" fails too, so the obstacle cannot be
      // cleared away.
      fs::create_directory(cache_dir / "meta.json" / "keep");
    }

    auto handle = (*directory)->get_file_handle("meta.json");
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle_text(*handle), "{\"meta\":1}");
    auto whole = (*directory)->atomic_read("meta.json");
    ASSERT_TRUE(whole);
    EXPECT_EQ(text_of(*whole), "{\"meta\":1}");
    if (dropped) {
      // Serving from memory must not bring the removed directory back.
      EXPECT_FALSE(fs::exists(cache_dir));
    } else {
      EXPECT_EQ(entries_of(cache_dir), std::vector<std::string>{"meta.json"});  // no temporary file left
    }
  }
}

TEST_F(CachingBundleDirectoryTest, UnsafeOrUnusableCacheDirectoryIsRefused) {
  // Per-location directory that is a symbolic link to a directory elsewhere.
  fs::create_directory(dir_ / "elsewhere");
  // The link sits at exactly the path create() will use. Its target is an ordinary directory, so
  // being a link is the only ground for refusal.
  fs::create_directory_symlink(dir_ / "elsewhere", source_cache_dir("s3://linked"));
  auto linked = make("s3://linked");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message().find("is a symbolic link"), std::string::npos) << linked.error().message();

  // Per-location directory writable by others.
  fs::create_directory(source_cache_dir("s3://open"));
  // Set explicitly, because the mode of a newly created directory is narrowed by the umask.
  fs::permissions(source_cache_dir("s3://open"), fs::perms::all);
  auto open = make("s3://open");
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message().find("writable by other users"), std::string::npos) << open.error().message();

  // A per-location path that is a file, and a base below a file (ENOTDIR).
  write_file(source_cache_dir("s3://file"), "x");
  EXPECT_FALSE(make("s3://file"));
  // Takes the place of the fixture's setting for the rest of the test; "data" is a regular file,
  // so no directory can be made below it.
  plat::testing::ScopedEnv below_file("QUARRIX_CACHE_DIR", (dir_ / "data" / "cache").string());
  auto below = make();
  ASSERT_FALSE(below);
  EXPECT_NE(below.error().message().find("cache directory"), std::string::npos) << below.error().message();
}

TEST_F(CachingBundleDirectoryTest, WritesAreRefusedAndLeaveNothing) {
  auto directory = make();
  ASSERT_TRUE(directory);
  const std::uint8_t byte = 1;
  auto written = (*directory)->atomic_write("meta.json", ByteSpan(&byte, 1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(written.error().message(), "CachingBundleDirectory is read-only");
  EXPECT_FALSE((*directory)->open_write("new.idx"));
  EXPECT_FALSE((*directory)->delete_file("meta.json"));
  // Creating the directory object makes the cache directory but no files, and the refused writes
  // must not add any.
  EXPECT_TRUE(entries_of((*directory)->cache_dir()).empty());
  // The outer dereference unwraps the result. The answer is true although nothing has been cached
  // yet, and the next line shows that names are matched with their letter case.
  EXPECT_TRUE(*(*directory)->exists("meta.json"));
  EXPECT_FALSE(*(*directory)->exists("META.JSON"));
}

}  // namespace
}  // namespace quarrix::client
