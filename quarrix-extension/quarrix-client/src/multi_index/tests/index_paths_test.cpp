// Index patterns on real folders: one path, expanded patterns in sorted order, and the refusals.
#include "quarrix-extension/quarrix-client/src/multi_index/index_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temp_dir.hpp"

namespace quarrix::client {
namespace {

namespace fs = std::filesystem;

TEST(IndexPaths, PatternsOnRealFolders) {
  plat::testing::TempDir tmp;
  const fs::path root = tmp.path();
  // Created out of order on purpose. The expected order is by text, so shard-10 comes before
  // shard-2.
  for (const char* name : {"shard-10", "shard-2", "shard-1", "other"}) fs::create_directory(root / name);
  fs::create_directory(root / "nested");
  fs::create_directory(root / "nested" / "a");
  std::ofstream(root / "one.bundle") << "x";
  const std::string r = root.string();

  struct Case {
    std::string pattern;
    std::vector<fs::path> paths;  // empty: refused with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {r + "/shard-*", {root / "shard-1", root / "shard-10", root / "shard-2"}, ""},
      {r + "/shard-?", {root / "shard-1", root / "shard-2"}, ""},
      {r + "/shard-[12]", {root / "shard-1", root / "shard-2"}, ""},
      {r + "/*/a", {root / "nested" / "a"}, ""},
      {r + "/shard-1", {root / "shard-1"}, ""},
      {r + "/one.bundle", {root / "one.bundle"}, ""},
      // Taken as they are: neither expanded nor checked.
      {r + "/*.bundle", {fs::path(r + "/*.bundle")}, ""},
      {r + "/missing.bundle", {fs::path(r + "/missing.bundle")}, ""},
      {"s3://bucket/idx-*[", {fs::path("s3://bucket/idx-*[")}, ""},
      {r + "/nothing-*", {}, "no indexes found matching '" + r + "/nothing-*'"},
      {r + "/shard-[", {}, "invalid glob pattern: unclosed character class starting at byte " +
                                 std::to_string(r.size() + 7) + " of '" + r + "/shard-['"},
      {r + "/shard-[!]*", {}, "invalid glob pattern: unclosed character class starting at byte " +
                                  std::to_string(r.size() + 7) + " of '" + r + "/shard-[!]*'"},
      {r + "/missing", {}, "index path does not exist: '" + r + "/missing'"},
      {"", {}, "index path does not exist: ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto paths = resolve_index_paths(c.pattern);
    if (c.paths.empty()) {
      // ASSERT is needed here, since error() may be read only from a failed result.
      ASSERT_FALSE(paths);
      EXPECT_EQ(paths.error().kind(), QuarrixErrorKind::InvalidArgument);
      EXPECT_EQ(paths.error().message(), c.error);
    } else {
      ASSERT_TRUE(paths) << paths.error().text();
      EXPECT_EQ(*paths, c.paths);
    }
  }
}

// The function's result is true when there is an error, so EXPECT_FALSE means a valid pattern.
TEST(IndexPaths, GlobSyntax) {
  // A `]` in first place is a member of the class, and the second one closes it.
  EXPECT_FALSE(glob_syntax_error("a[]]b"));
  EXPECT_FALSE(glob_syntax_error("a[!]]b"));
  // The pattern is `a\[b`: the escaped bracket opens no class.
  EXPECT_FALSE(glob_syntax_error("a\\[b"));
  // The only `]` is taken as a member, so nothing closes the class.
  EXPECT_TRUE(glob_syntax_error("a[]"));
  EXPECT_TRUE(glob_syntax_error("[a-"));
}

}  // namespace
}  // namespace quarrix::client
