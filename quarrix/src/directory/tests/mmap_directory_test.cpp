/*
 * Runs the memory-mapped directory against real files in a fresh temporary folder per test, so no
 * test depends on another's leftovers. The cases cover opening a folder, sharing mappings between
 * handles, refusing names and file types, writing, locking, and watching meta.json for changes.
 * Where a second process matters, the test forks a child that makes the competing system calls
 * itself. Waits on background work either poll up to a limit or sleep for a fixed time when the
 * point is that nothing happens.
 */
#include "quarrix/src/directory/mmap_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix/src/directory/index_file_open.hpp"

namespace quarrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Sorted because directory iteration has no defined order, and recursive so that a file created
// deeper down also shows up in the comparison.
std::vector<std::string> names_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> tmp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // rfind with start position 0 can match only at the beginning, so this is a prefix test:
    // ".tmpAAAAAA" is listed, "a.tmp" is not.
    if (e.path().filename().string().rfind(".tmp", 0) == 0) out.push_back(e.path().filename());
  }
  return out;
}

TEST(MmapDirectory, OpenChecksTheFolder) {
  plat::testing::TempDir tmp;
  auto missing = MmapDirectory::open(tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), OpenDirectoryError::Kind::DoesNotExist);
  write_file(tmp / "file", "x");
  auto file = MmapDirectory::open(tmp / "file");
  ASSERT_FALSE(file);
  // The whole message is compared, so its wording, the quotes and the final full stop are all
  // fixed by this test.
  EXPECT_EQ(file.error().text(), "Path exists but is not a directory: '" + (tmp / "file").string() + "'.");

  fs::create_directories(tmp / "idx");
  auto trailing = MmapDirectory::open((tmp / "idx").string() + "/");
  ASSERT_TRUE(trailing);
  // The root is stored in canonical form, so the trailing slash is gone. The expected value is
  // made canonical too, since the temporary folder may itself be reached through a link.
  EXPECT_EQ(trailing->root(), fs::canonical(tmp / "idx"));
  EXPECT_EQ(trailing->debug_text(), "MmapDirectory(\"" + fs::canonical(tmp / "idx").string() + "\")");
}

TEST(MmapDirectory, MappingsAreSharedWhileAlive) {
  plat::testing::TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  write_file(tmp / "empty", "");
  write_file(tmp / "data", "0123456789");

  auto empty = dir.get_file_handle("empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->len(), 0u);
  // An empty file yields a handle of length 0 but no cache entry; mmap rejects a zero length, so
  // there is nothing to map or share.
  EXPECT_EQ(dir.mapping_cache_size(), 0u);

  auto first = *dir.get_file_handle("data");
  auto second = *dir.get_file_handle("data");
  // Pointers are compared rather than contents: equal bytes could come from two mappings, an equal
  // address cannot. Both handles are still held here, which keeps the mapping alive.
  const auto* first_bytes = first->read_bytes({0, 10})->data();
  EXPECT_EQ(first_bytes, second->read_bytes({0, 10})->data());
  EXPECT_EQ(dir.mapping_cache_size(), 1u);
  auto slice = dir.open_read("data");
  ASSERT_TRUE(slice);
  // The range is half open: 2 to 5 takes the bytes at 2, 3 and 4, giving "234".
  EXPECT_EQ(slice->read_bytes_slice(2, 5)->as_string_view(), "234");
}

TEST(MmapDirectory, ErrorPaths) {
  plat::testing::TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  auto handle = dir.get_file_handle("missing");
  ASSERT_FALSE(handle);
  // The two read calls name the file differently: the handle error carries the full path below the
  // root, the atomic_read error further down the name as it was passed.
  EXPECT_EQ(handle.error().path(), dir.root() / "missing");
  auto whole = dir.atomic_read("missing");
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().path(), "missing");
  EXPECT_FALSE(*dir.exists("missing"));
  auto del = dir.delete_file("missing");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().kind, DeleteFileError::Kind::FileDoesNotExist);

  // Nothing outside the folder can be named.
  write_file(tmp / "outside", "secret");
  // The comma expression creates the folder before its path is passed on, because open fails for a
  // folder that does not exist.
  auto sub = *MmapDirectory::open((fs::create_directories(tmp / "sub"), tmp / "sub"));
  EXPECT_FALSE(sub.open_read("../outside"));
  EXPECT_FALSE(sub.open_read(tmp / "outside"));
  EXPECT_FALSE(sub.delete_file("../outside"));
  EXPECT_FALSE(sub.atomic_write("../outside", as_bytes_of("x")));
  // A backslash is an ordinary file name character on POSIX, yet the name is refused here as well.
  EXPECT_FALSE(sub.open_write("..\\outside"));
  // There is no dereference here, unlike the check for "missing" above: the call itself must fail,
  // not answer false.
  EXPECT_FALSE(sub.exists("../outside"));
  EXPECT_TRUE(fs::exists(tmp / "outside"));
}

// Only regular files reached without a link are the index's: a pipe, a device or a link at a name is
// refused at once (never waited on or read until memory runs out), each error naming the file; nothing
// outside the folder is created, written or removed through a link.
TEST(MmapDirectory, OnlyRegularFilesOfTheFolderAreReadWrittenOrRemoved) {
  plat::testing::TempDir tmp;
  const fs::path folder = tmp / "idx";
  const fs::path outside = tmp / "outside";
  fs::create_directories(folder);
  fs::create_directories(outside);
  write_file(outside / "victim.txt", "outside");
  auto dir = *MmapDirectory::open(folder);

  // A plain read-only open of a pipe blocks until a writer appears, so a missing type check would
  // hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((folder / "meta.json").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((folder / "seg.store").c_str(), 0644), 0);
  // /dev/zero never reaches an end, so a read of the whole file through this link would not
  // finish.
  fs::create_symlink("/dev/zero", folder / ".managed.json");
  fs::create_symlink(outside / "victim.txt", folder / "linked.idx");
  fs::create_directory_symlink(outside, folder / "evil");
  // Each error must contain both the reason and the requested name. For "evil/victim.txt" the
  // reason names the folder part that is a link, while the full name must still appear.
  const struct {
    fs::path name;
    const char* why;
  } refused[] = {
      {"meta.json", "not a regular file"},
      {".managed.json", "a link"},
      {"linked.idx", "a link"},
      {"evil/victim.txt", "'evil' is not a folder of the index"},
  };
  for (const auto& c : refused) {
    auto whole = dir.atomic_read(c.name);
    ASSERT_FALSE(whole) << c.name;
    EXPECT_NE(whole.error().text().find(c.why), std::string::npos) << whole.error().text();
    EXPECT_NE(whole.error().text().find(c.name.string()), std::string::npos) << whole.error().text();
  }
  // Handles are opened by a different call than whole-file reads, so the same refusals are checked
  // again for it.
  auto pipe = dir.get_file_handle("seg.store");
  ASSERT_FALSE(pipe);
  EXPECT_NE(pipe.error().text().find("not a regular file"), std::string::npos) << pipe.error().text();
  EXPECT_NE(pipe.error().text().find("seg.store"), std::string::npos) << pipe.error().text();
  EXPECT_FALSE(dir.get_file_handle("linked.idx"));
  EXPECT_FALSE(dir.get_file_handle("evil/victim.txt"));

  // Larger than metadata ever is: refused without being read.
  {
    const int fd = ::open((folder / "big.json").c_str(), O_WRONLY | O_CREAT, 0644);
    // Extending the file sets its size without writing data, so one byte over the limit costs
    // almost no disk space. The cast comes first so that the addition is done in off_t.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxWholeIndexFileBytes) + 1), 0);
    ::close(fd);
  }
  auto big = dir.atomic_read("big.json");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().text().find("larger than"), std::string::npos) << big.error().text();

  // Writes and deletes through the link reach nothing outside; a link itself is removed, never its target.
  EXPECT_FALSE(dir.atomic_write("evil/victim.txt", as_bytes_of("x")));
  EXPECT_FALSE(dir.open_write("evil/new.idx"));
  EXPECT_FALSE(dir.delete_file("evil/victim.txt"));
  // Deleting works on the name in the folder, so this succeeds where the delete through the "evil"
  // folder fails; the victim's content is then read back to show that it is unchanged.
  ASSERT_TRUE(dir.delete_file("linked.idx"));
  EXPECT_EQ(plat::read_file(outside / "victim.txt").value(), "outside");
  EXPECT_FALSE(fs::exists(outside / "new.idx"));
  // A lock file that is a link is refused, and its target is never created.
  fs::create_symlink(outside / "lock-victim", folder / ".quarrix-writer.lock");
  // The link points at a name that does not exist yet. An open with O_CREAT that followed it would
  // create the target, which the next check would find.
  EXPECT_FALSE(dir.acquire_lock(WRITER_LOCK()));
  EXPECT_FALSE(fs::exists(outside / "lock-victim"));
  // Listing the whole outside folder also catches stray files that the single checks do not name,
  // such as a temporary file left by the refused atomic write.
  EXPECT_EQ(names_below(outside), (std::vector<std::string>{"victim.txt"}));
}

TEST(MmapDirectory, WriteAndAtomicWrite) {
  plat::testing::TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  auto handle = dir.open_write("seg.store");
  ASSERT_TRUE(handle);
  // The file exists from open_write on, before a byte is written, which is why the second
  // open_write fails while the first handle is still open.
  EXPECT_TRUE(*dir.exists("seg.store"));
  EXPECT_EQ(dir.open_write("seg.store").error().kind(), OpenWriteError::Kind::FileAlreadyExists);
  ASSERT_TRUE(handle->write_all(std::string(20000, 'z')));
  ASSERT_TRUE(handle->terminate());
  // The size is checked only after terminate, because written bytes may sit in a buffer until
  // then.
  EXPECT_EQ(fs::file_size(tmp / "seg.store"), 20000u);

  // This file has the prefix used for temporary files but belongs to someone else. It must be the
  // only one listed after both atomic writes: they neither remove it nor leave one of their own.
  write_file(tmp / ".tmpAAAAAA", "someone else's");
  ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes_of("{\"a\":1}")));
  ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes_of("{\"a\":2}")));
  auto content = dir.atomic_read("meta.json");
  EXPECT_EQ(std::string(content->begin(), content->end()), "{\"a\":2}");
  EXPECT_EQ(tmp_files(tmp.path()), (std::vector<std::string>{".tmpAAAAAA"}));

  // The parent folders are missing and are not created for the caller; the write fails and its
  // error text includes a path.
  auto failing = dir.atomic_write("no/such/dir/file", as_bytes_of("x"));
  ASSERT_FALSE(failing);
  EXPECT_NE(failing.error().text().find(" at path \""), std::string::npos);
  EXPECT_TRUE(dir.sync_directory());
}

TEST(MmapDirectory, LockExcludesOtherDirectoryObjectsAndStays) {
  plat::testing::TempDir tmp;
  auto a = *MmapDirectory::open(tmp.path());
  auto b = *MmapDirectory::open(tmp.path());
  {
    auto held = a.acquire_lock(WRITER_LOCK());
    ASSERT_TRUE(held);
    auto busy = b.acquire_lock(WRITER_LOCK());
    ASSERT_FALSE(busy);
    EXPECT_EQ(QuarrixError::lock_failure(busy.error(), std::nullopt).text(),
              "Failed to acquire Lockfile: LockBusy. None");
    // The lock also excludes the object that already holds it, so it cannot be taken twice through
    // the same directory.
    EXPECT_FALSE(a.acquire_lock(WRITER_LOCK()));
  }
  // The first lock ended with the block above, so the other object can now take it. The lock file
  // itself remains on disk after release.
  EXPECT_TRUE(b.acquire_lock(WRITER_LOCK()));
  EXPECT_TRUE(fs::exists(tmp / ".quarrix-writer.lock"));
}

TEST(MmapDirectory, LockHeldByAnotherProcess) {
  plat::testing::TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  const std::string lock_path = (dir.root() / ".quarrix-writer.lock").string();
  // One pipe carries the child's report that it holds the lock, the other the parent's signal to
  // let go. Together they fix the order of steps without sleeps.
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  // The lock path was built before the fork, so the child needs no allocation, which could
  // deadlock if another thread held the allocator's lock at the fork.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls in the child.
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT, 0644);
    // The zeroed fields matter: start 0 and length 0 cover the whole file, and open file
    // description locks require l_pid to be 0.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // The lock belongs to the open file description, which only the child has, since it opened the
    // file after the fork. Its exit closes the descriptor and releases the lock.
    const char ok = (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0) ? 'y' : 'n';
    (void)!::write(to_parent[1], &ok, 1);
    char go;
    (void)!::read(to_child[0], &go, 1);
    ::_exit(0);
  }
  char ok = 0;
  // This read blocks until the child has tried its lock, so the attempt below cannot run too
  // early.
  ASSERT_EQ(::read(to_parent[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  auto busy = dir.acquire_lock(WRITER_LOCK());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), LockAcquireError::Kind::LockBusy);

  // A blocking lock waits until the other process lets go.
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    // The path is the same as the writer lock's, but the second field asks for waiting instead of
    // an immediate LockBusy.
    auto held = dir.acquire_lock(LockSpec{".quarrix-writer.lock", true});
    acquired = held.has_value();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(acquired.load());
  (void)!::write(to_child[1], "g", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The join comes before the final check, so the flag is read only after the waiter has stored
  // its result.
  waiter.join();
  EXPECT_TRUE(acquired.load());
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

TEST(MmapDirectoryWatch, PollingSeesRewritesByAnotherProcess) {
  plat::testing::TempDir tmp;
  write_file(tmp / "meta.json", "{\"v\":1}\n");
  std::atomic<int> calls{0};
  WatchRegistration kept;  // outlives the directory
  {
    auto dir = *MmapDirectory::open(tmp.path());
    auto registration = dir.watch([&] { ++calls; });
    ASSERT_TRUE(registration);
    // The copy keeps the callback registered after the block, so the silence checked at the end
    // comes from the directory's end and not from a released registration.
    kept = *registration;
    const auto wait_for = [&](int n) {
      // Polls for at most 300 times 10 ms, about 3 seconds, and returns the real count so that a
      // failure shows how many calls arrived.
      for (int i = 0; i < 300 && calls.load() < n; ++i) std::this_thread::sleep_for(10ms);
      return calls.load();
    };
    EXPECT_EQ(wait_for(1), 1);  // first read always broadcasts

    // Another process replaces meta.json with new content.
    const std::string target = (tmp / "meta.json").string();
    // The new content is written under another name and renamed over meta.json, so a poll sees the
    // old file or the complete new one, never half of it.
    const std::string staged = (tmp / "staged").string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // The array includes the closing null byte: sizeof is 9 for these 8 characters, so one is
      // subtracted when writing.
      const char text[] = "{\"v\":2}\n";
      (void)!::write(fd, text, sizeof text - 1);
      ::close(fd);
      ::_exit(::rename(staged.c_str(), target.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(wait_for(2), 2);

    // Same bytes, or only line ends changed: no call.
    ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes_of("{\"v\":2}\r\n")));
    // The sleep has to be long enough for a poll to happen, otherwise an unchanged count would
    // prove nothing.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(calls.load(), 2);
  }
  // The directory is gone: no more calls even though meta.json changes.
  std::this_thread::sleep_for(100ms);
  write_file(tmp / "meta.json", "{\"v\":3}\n");
  // The new content differs from the last one seen, so a watcher still running would raise the
  // count to 3 within this wait.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(calls.load(), 2);
}

TEST(MetaFileWatcher, ChecksumIgnoresLineEndsAndRefusesNonUtf8) {
  EXPECT_EQ(MetaFileWatcher::meta_checksum("a\r\nb\n"), MetaFileWatcher::meta_checksum("a\nb"));
  // Line ends are dropped, not normalised: "a\nb" counts as "ab", so moving a line break does not
  // change the checksum.
  EXPECT_EQ(MetaFileWatcher::meta_checksum("ab"), MetaFileWatcher::meta_checksum("a\nb"));
  // A carriage return without a following newline is content and does count.
  EXPECT_NE(MetaFileWatcher::meta_checksum("a\r"), MetaFileWatcher::meta_checksum("a"));
  // Empty content has the valid checksum 0, which differs from having no value, the answer for
  // bytes that are not UTF-8. The byte 0xff occurs in no UTF-8 text.
  EXPECT_EQ(MetaFileWatcher::meta_checksum(""), std::optional<std::uint32_t>(0));
  EXPECT_FALSE(MetaFileWatcher::meta_checksum("\xff"));
}

}  // namespace
}  // namespace quarrix
