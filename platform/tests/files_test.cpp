/*
 * Exercises whole-file reading and writing, the owner and permission check, the file lock and path
 * containment. The tests that touch the disk work in a folder from temp_dir, while the permission
 * check gets hand-filled stat structures, so it needs neither root nor files of other users.
 * Refusals are judged by their message as well as by the failure itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs/bounded_read.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/owner_only_writes.hpp"
#include "platform/fs/path_within.hpp"

namespace fs = std::filesystem;

namespace {
// The process id and test name keep parallel runs and tests apart, and leftovers under the same
// name are cleared first. Call it once per test, from inside the test: a second call would empty
// the folder again, and outside a test there is no current test info.
fs::path temp_dir() {
  fs::path dir = fs::temp_directory_path() / ("vl-files-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}
}  // namespace

TEST(Files, AtomicReplaceWritesPrivateFileAndLeavesNoTemporary) {
  const fs::path dir = temp_dir();
  const fs::path file = dir / "secret.json";
  // The old file starts as 0644, so the mode check below shows that the replacement gets the mode
  // asked for and does not keep the old one.
  ASSERT_TRUE(plat::write_file(file, "old", 0644));
  ASSERT_TRUE(plat::atomic_replace(file, "new", 0600));
  EXPECT_EQ(*plat::read_file(file), "new");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "secret.json.tmp"));
}

TEST(Files, ReadTextRefusesDirectoriesAndBadUtf8) {
  const fs::path dir = temp_dir();
  EXPECT_FALSE(plat::read_text_file(dir));
  // The byte 0xFF occurs nowhere in valid UTF-8.
  ASSERT_TRUE(plat::write_file(dir / "bad", "\xFF"));
  auto r = plat::read_text_file(dir / "bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stream did not contain valid UTF-8");
}

// A file read whole is a regular file below its limit, never a pipe (which would wait for a writer)
// or a device (which would never end); every refusal names the file.
TEST(Files, BoundedTextReadTakesOnlySmallRegularFiles) {
  const fs::path dir = temp_dir();
  ASSERT_TRUE(plat::write_file(dir / "ok", "text"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  // One byte over the limit of 100 used below.
  ASSERT_TRUE(plat::write_file(dir / "big", std::string(101, 'x')));
  ASSERT_TRUE(plat::write_file(dir / "bad", "\xFF"));
  fs::create_directories(dir / "folder");
  EXPECT_EQ(*plat::read_bounded_text_file(dir / "ok", 100), "text");
  const std::pair<const char*, const char*> refused[] = {
      {"fifo", "not a regular file"}, {"zero", "not a regular file"}, {"big", "larger than 100 bytes"},
      {"bad", "valid UTF-8"},         {"folder", "Is a directory"},   {"missing", "No such file"},
  };
  for (const auto& [name, why] : refused) {
    auto r = plat::read_bounded_text_file(dir / name, 100);
    ASSERT_FALSE(r) << name;
    const std::string prefix = "Failed to read " + (dir / name).string() + ": ";
    // rfind with position 0 matches only at the start, so the message has to begin with this
    // prefix.
    EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find(why), std::string::npos) << r.error().message();
  }
  // The check sees the opened file; its refusal is the read's.
  auto checked = plat::read_bounded_text_file(dir / "ok", 100, [](const struct stat& st) -> plat::Status {
    // Four is the length of "text", so this refusal also proves that the callback was given the
    // details of that very file.
    if (st.st_size == 4) return plat::fail("four bytes");
    return {};
  });
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().message().find(": four bytes"), std::string::npos);
}

TEST(Files, OnlyTheOwnerOrRootMayBeAbleToWriteATrustedFile) {
  struct Case {
    uid_t owner;
    mode_t mode;
    bool ok;
  };
  const uid_t me = ::geteuid();
  // A user id that is neither the current user nor root: 65534, or 65533 when the test itself runs
  // as 65534.
  const uid_t other = me == 65534 ? 65533 : 65534;
  // Write permission for the group (0620) or for others (0602) is refused even when the owner is
  // right, root included; a foreign owner is refused even with 0600.
  const Case cases[] = {
      {me, 0600, true},     {me, 0644, true},     {me, 0444, true},     {0, 0644, true},
      {me, 0620, false},    {me, 0602, false},    {me, 0666, false},    {0, 0666, false},
      {other, 0600, false}, {other, 0644, false}, {other, 0666, false},
  };
  for (const auto& c : cases) {
    struct stat st {};
    st.st_uid = c.owner;
    st.st_mode = S_IFREG | c.mode;
    auto r = plat::check_only_owner_writes(st, "/home/u/.tidewright/config.toml");
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.owner << " " << c.mode;
    if (r) continue;
    const std::string m = r.error().message();
    EXPECT_NE(m.find("bad owner or permissions"), std::string::npos) << m;
    EXPECT_NE(m.find("chmod go-w '/home/u/.tidewright/config.toml'"), std::string::npos) << m;
    // Advice to change the owner belongs only to a foreign owner: {me, 0620} gets chmod alone,
    // {other, 0600} gets chown too.
    EXPECT_EQ(m.find("chown") != std::string::npos, c.owner != me && c.owner != 0) << m;
  }
  // A quote in the path stays inside the one argument the fix names.
  struct stat shared {};
  shared.st_uid = me;
  shared.st_mode = S_IFREG | 0666;
  auto quoted = plat::check_only_owner_writes(shared, "/home/u/it's/config.toml");
  ASSERT_FALSE(quoted);
  // Inside single quotes a shell has no escape, so the quote is written as '\'' : close, an
  // escaped quote, open again.
  EXPECT_NE(quoted.error().message().find("(chmod go-w '/home/u/it'\\''s/config.toml')"), std::string::npos)
      << quoted.error().message();
}

TEST(FileLock, ExcludesSecondOpenInProcessAndOtherProcess) {
  const fs::path lock = temp_dir() / "state.lock";
  auto first = plat::FileLock::try_acquire(lock);
  ASSERT_TRUE(first && first->has_value());
  auto second = plat::FileLock::try_acquire(lock);
  // A lock held elsewhere is a successful call with an empty value, distinct from an error.
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());

  const pid_t child = ::fork();
  // The child opens the lock file anew instead of using the inherited lock, and leaves by _exit so
  // that it does not run the parent's exit handlers. Exit status 0 means it was refused without an
  // error.
  if (child == 0) {
    auto r = plat::FileLock::try_acquire(lock);
    ::_exit(r && !r->has_value() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  (*first)->release();
  // The first object still exists here, so it is release, not destruction, that frees the lock.
  auto third = plat::FileLock::try_acquire(lock);
  ASSERT_TRUE(third && third->has_value());
}

TEST(PathIsWithin, ComparesWholeComponents) {
  struct Case {
    const char* inner;
    const char* outer;
    bool within;
  };
  // "/a/bc" begins with the text "/a/b" but is a different component. A path lies within itself,
  // and a trailing slash on the outer path changes nothing.
  const Case cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a/b/c", "/a/b/", true},
      {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},    {"/x/b", "/a/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::path_is_within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
  }
}
