// The resolution of a path beneath a tenant's base against real folders and links: which paths stay
// inside, what their real path is, and that the folder a resolution reached is still the one a later call
// works on after the host swaps it for a link.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "database/tenant/path_beneath.hpp"
#include "platform/testing/temp_dir.hpp"

namespace duckdb {
namespace {

namespace fs = std::filesystem;

// A base reached through a link (as a host may configure it), with links of every kind inside it.
struct Tree {
  Tree() {
    real_base = fs::canonical(dir.path()).string() + "/real_base";
    base = fs::canonical(dir.path()).string() + "/base";
    dir.write("real_base/a/f.txt", "mine");
    dir.write("outside/f.txt", "theirs");
    fs::create_directory_symlink(real_base, base);
    auto outside = fs::canonical(dir.path()).string() + "/outside";
    fs::create_directory_symlink("a", real_base + "/rel_in");
    fs::create_directory_symlink(base + "/a", real_base + "/abs_in");
    fs::create_directory_symlink(real_base + "/a", real_base + "/abs_real_in");
    fs::create_directory_symlink("../outside", real_base + "/rel_out");
    fs::create_directory_symlink(outside, real_base + "/abs_out");
    fs::create_directory_symlink("a/../a", real_base + "/dots_in");
    fs::create_directory_symlink("a/../../outside", real_base + "/dots_out");
    fs::create_symlink("loop", real_base + "/loop");
    fs::create_symlink("a/new.txt", real_base + "/dangling_in");
    fs::create_symlink(outside + "/new.txt", real_base + "/dangling_out");
    fs::create_symlink("f.txt", real_base + "/a/file_link");
  }

  plat::testing::TempDir dir;
  std::string real_base;
  std::string base;
};

TEST(PathBeneath, FollowsLinksOnlyWhileTheyStayInside) {
  Tree tree;
  using Outcome = PathBeneath::Outcome;
  struct Case {
    const char *relative;
    Outcome outcome;
    const char *real;  // below the real base, for the paths inside
  };
  const Case cases[] = {
      {"", Outcome::INSIDE, ""},
      {"a/f.txt", Outcome::INSIDE, "a/f.txt"},
      {"./a//f.txt", Outcome::INSIDE, "a/f.txt"},
      {"a/new/deeper.txt", Outcome::INSIDE, "a/new/deeper.txt"},
      {"rel_in/f.txt", Outcome::INSIDE, "a/f.txt"},
      {"abs_in/f.txt", Outcome::INSIDE, "a/f.txt"},
      {"abs_real_in/f.txt", Outcome::INSIDE, "a/f.txt"},
      {"dots_in/f.txt", Outcome::INSIDE, "a/f.txt"},
      {"a/file_link", Outcome::INSIDE, "a/f.txt"},
      {"dangling_in", Outcome::INSIDE, "a/new.txt"},
      {"a/../a/f.txt", Outcome::INSIDE, "a/f.txt"},
      {"rel_out/f.txt", Outcome::OUTSIDE, nullptr},
      {"abs_out", Outcome::OUTSIDE, nullptr},
      {"dots_out/f.txt", Outcome::OUTSIDE, nullptr},
      {"dangling_out", Outcome::OUTSIDE, nullptr},
      {"..", Outcome::OUTSIDE, nullptr},
      {"a/../../outside", Outcome::OUTSIDE, nullptr},
      {"loop", Outcome::UNRESOLVABLE, nullptr},
      {"missing/../a", Outcome::UNRESOLVABLE, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.relative);
    auto walk = PathBeneath::Resolve(tree.base, tree.real_base, c.relative);
    EXPECT_EQ(walk.outcome, c.outcome);
    if (c.real) {
      auto expected = std::string(c.real).empty() ? tree.real_base : tree.real_base + "/" + c.real;
      EXPECT_EQ(walk.RealPath(), expected);
    }
  }
  // without following the last component, a link there is the entry worked on, wherever it points
  auto unfollowed = PathBeneath::Resolve(tree.base, tree.real_base, "abs_out", false);
  EXPECT_TRUE(unfollowed.Inside());
  EXPECT_EQ(unfollowed.RealPath(), tree.real_base + "/abs_out");
}

TEST(PathBeneath, TheFolderReachedIsTheOneWorkedOnAfterASwap) {
  Tree tree;
  auto walk = PathBeneath::Resolve(tree.base, tree.real_base, "a/f.txt");
  int folder = -1;
  std::string name;
  ASSERT_TRUE(walk.LastInFolder(folder, name));
  EXPECT_EQ(name, "f.txt");
  // the host swaps the folder for a link to the outside one after the check
  fs::rename(tree.real_base + "/a", tree.real_base + "/a.old");
  fs::create_directory_symlink("../outside", tree.real_base + "/a");
  int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buffer[16] = {};
  auto length = ::read(fd, buffer, sizeof(buffer) - 1);
  ::close(fd);
  EXPECT_EQ(std::string(buffer, length > 0 ? length : 0), "mine");
  // and a resolution made now refuses the path
  EXPECT_EQ(PathBeneath::Resolve(tree.base, tree.real_base, "a/f.txt").outcome, PathBeneath::Outcome::OUTSIDE);
  // more than the last component missing: no folder to work in
  EXPECT_FALSE(PathBeneath::Resolve(tree.base, tree.real_base, "nope/x/y").LastInFolder(folder, name));
}

}  // namespace
}  // namespace duckdb
