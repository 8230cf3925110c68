/*
 * Checks which path spellings index_path_key turns into the same key and which it refuses;
 * RamDirectory finds its files by that key.
 */
#include "quarrix/src/directory/index_path.hpp"

#include <gtest/gtest.h>

namespace quarrix {
namespace {

// A leading "." is kept while later ones are dropped, so "./meta.json" names another file than
// "meta.json".
TEST(IndexPath, EqualComponentsNameTheSameFile) {
  const std::pair<std::string, std::string> cases[] = {
      {"meta.json", "meta.json"},   {"a/b", "a/b"},          {"a\\b", "a/b"},         {"a//b/", "a/b"},
      {"a/./b", "a/b"},             {"./meta.json", "./meta.json"}, {".managed.json", ".managed.json"},
      {"a/.", "a"},
  };
  for (const auto& [path, key] : cases) {
    auto k = index_path_key(path);
    ASSERT_TRUE(k) << path;
    EXPECT_EQ(*k, key) << path;
  }
  EXPECT_TRUE(is_meta_file("meta.json/"));
  EXPECT_FALSE(is_meta_file("./meta.json"));
  EXPECT_FALSE(is_meta_file("sub/meta.json"));
}

TEST(IndexPath, NamesOutsideTheFolderAreRefused) {
  // ".." is refused even in "a\..\x", which would lead back inside the folder. The length 3 keeps
  // the zero byte in the name.
  for (const std::string& path : std::vector<std::string>{"", "/etc/passwd", "\\share\\x", "..", "../x", "a/../../x", "a\\..\\x", "C:x",
                                 std::string("a\0b", 3), ".", "//"}) {
    auto k = index_path_key(path);
    ASSERT_FALSE(k) << path;
    EXPECT_EQ(k.error().kind(), IoErrorKind::InvalidInput);
  }
}

}  // namespace
}  // namespace quarrix
