#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs/file_lock.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/path_within.hpp"

namespace fs = std::filesystem;

namespace {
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
  ASSERT_TRUE(plat::write_file(dir / "bad", "\xFF"));
  auto r = plat::read_text_file(dir / "bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stream did not contain valid UTF-8");
}

TEST(FileLock, ExcludesSecondOpenInProcessAndOtherProcess) {
  const fs::path lock = temp_dir() / "state.lock";
  auto first = plat::FileLock::try_acquire(lock);
  ASSERT_TRUE(first && first->has_value());
  auto second = plat::FileLock::try_acquire(lock);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());

  const pid_t child = ::fork();
  if (child == 0) {
    auto r = plat::FileLock::try_acquire(lock);
    ::_exit(r && !r->has_value() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  (*first)->release();
  auto third = plat::FileLock::try_acquire(lock);
  ASSERT_TRUE(third && third->has_value());
}

TEST(PathIsWithin, ComparesWholeComponents) {
  struct Case {
    const char* inner;
    const char* outer;
    bool within;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a/b/c", "/a/b/", true},
      {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},    {"/x/b", "/a/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::path_is_within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
  }
}
