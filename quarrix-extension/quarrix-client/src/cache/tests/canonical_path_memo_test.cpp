#include "quarrix-extension/quarrix-client/src/cache/canonical_path_memo.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "quarrix-extension/quarrix-client/src/cache/index_location.hpp"

namespace quarrix::client {
namespace {

namespace fs = std::filesystem;

class CanonicalPathMemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qx-path-memo-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    root_ = fs::canonical(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string canonical(CanonicalPathMemo& memo, const fs::path& p) {
    auto got = memo.canonical(p.string());
    EXPECT_TRUE(got.has_value()) << got.error().text();
    return got.value_or("");
  }

  fs::path root_;
};

// A link repointed, or the folder behind it removed and made again elsewhere, between two calls is
// seen at the second one, whatever inode the new folder gets.
TEST_F(CanonicalPathMemoTest, ChangesBehindALinkAreSeen) {
  CanonicalPathMemo memo;
  fs::create_directory(root_ / "v1");
  fs::create_directory(root_ / "v2");
  fs::create_directory_symlink(root_ / "v1", root_ / "current");
  EXPECT_EQ(canonical(memo, root_ / "current"), (root_ / "v1").string());
  EXPECT_EQ(canonical(memo, root_ / "current"), (root_ / "v1").string());
  EXPECT_EQ(memo.size(), 1u);

  fs::remove(root_ / "current");
  fs::create_directory_symlink(root_ / "v2", root_ / "current");
  EXPECT_EQ(canonical(memo, root_ / "current"), (root_ / "v2").string());

  // v2 removed, v3 made (it may reuse v2's inode) and the link moved to it.
  fs::remove(root_ / "v2");
  fs::create_directory(root_ / "v3");
  fs::remove(root_ / "current");
  fs::create_directory_symlink(root_ / "v3", root_ / "current");
  EXPECT_EQ(canonical(memo, root_ / "current"), (root_ / "v3").string());

  // A link in the middle of the path.
  fs::create_directory(root_ / "v3" / "idx");
  fs::create_directory(root_ / "v1" / "idx");
  EXPECT_EQ(canonical(memo, root_ / "current" / "idx"), (root_ / "v3" / "idx").string());
  fs::remove(root_ / "current");
  fs::create_directory_symlink(root_ / "v1", root_ / "current");
  EXPECT_EQ(canonical(memo, root_ / "current" / "idx"), (root_ / "v1" / "idx").string());
}

// Errors and unremembered locations give exactly what canonical_index_path gives.
TEST_F(CanonicalPathMemoTest, SameAnswersAsCanonicalIndexPath) {
  CanonicalPathMemo memo;
  fs::create_directory(root_ / "idx");
  const std::string cases[] = {(root_ / "missing").string(), (root_ / "idx" / ".." / "idx").string(),
                               "s3://bucket/key.bundle", "relative-missing", std::string("/bad\xff") + "utf8"};
  for (const std::string& location : cases) {
    for (int round = 0; round < 2; ++round) {
      auto want = canonical_index_path(location);
      auto got = memo.canonical(location);
      ASSERT_EQ(got.has_value(), want.has_value()) << location;
      if (want) {
        EXPECT_EQ(*got, *want) << location;
      } else {
        EXPECT_EQ(got.error().text(), want.error().text()) << location;
      }
    }
  }
  // A remembered location that disappears fails as it would without the memo.
  const fs::path gone = root_ / "gone";
  fs::create_directory(gone);
  EXPECT_EQ(canonical(memo, gone), gone.string());
  fs::remove(gone);
  auto after = memo.canonical(gone.string());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), canonical_index_path(gone.string()).error().text());
}

TEST_F(CanonicalPathMemoTest, StartsAgainBeyondItsCapacity) {
  CanonicalPathMemo memo(2);
  for (const char* name : {"a", "b", "c"}) {
    fs::create_directory(root_ / name);
    EXPECT_EQ(canonical(memo, root_ / name), (root_ / name).string());
  }
  EXPECT_LE(memo.size(), 2u);
}

}  // namespace
}  // namespace quarrix::client
