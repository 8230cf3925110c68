#include "quarrix/src/directory/garbage_collect.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quarrix/src/directory/mmap_directory.hpp"

namespace quarrix {
namespace {

namespace fs = std::filesystem;

TEST(GarbageCollectTest, DeletesOnlyUnneededNamesInsideTheFolder) {
  const fs::path root = fs::temp_directory_path() / ("quarrix-gc-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path folder = root / "index";
  fs::create_directories(folder);
  std::ofstream(root / "victim") << "outside";
  auto mmap = MmapDirectory::open(folder);
  ASSERT_TRUE(mmap);
  auto dir = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap)));
  ASSERT_TRUE(dir);
  for (const char* name : {"a.idx", "b.idx", "meta.json"}) {
    auto w = dir->open_write(name);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->terminate());
  }
  // Names that could reach outside the folder never get deleted, whatever the managed list says.
  dir->meta_informations()->data.managed_paths.insert("../victim");
  dir->meta_informations()->data.managed_paths.insert("gone.idx");

  auto result = garbage_collect_files(*dir, [] { return std::unordered_set<std::string>{"b.idx"}; });
  ASSERT_TRUE(result) << result.error().text();
  std::set<std::string> deleted;
  for (const auto& p : result->deleted_files) deleted.insert(p.string());
  EXPECT_EQ(deleted, (std::set<std::string>{"a.idx", "gone.idx"}));
  ASSERT_EQ(result->failed_to_delete_files.size(), 1U);
  EXPECT_EQ(result->failed_to_delete_files[0], fs::path("../victim"));
  EXPECT_TRUE(fs::exists(root / "victim"));
  EXPECT_FALSE(fs::exists(folder / "a.idx"));
  EXPECT_TRUE(fs::exists(folder / "b.idx"));
  EXPECT_TRUE(fs::exists(folder / "meta.json"));
  EXPECT_FALSE(dir->meta_informations()->data.managed_paths.contains("a.idx"));

  // With nothing to delete, the managed list is not rewritten.
  const auto stamp = fs::last_write_time(folder / ".managed.json");
  fs::remove(folder / ".managed.json");
  dir->meta_informations()->data.managed_paths.erase("../victim");
  auto again = garbage_collect_files(*dir, [] { return std::unordered_set<std::string>{"b.idx"}; });
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->deleted_files.empty());
  EXPECT_FALSE(fs::exists(folder / ".managed.json"));
  (void)stamp;
  fs::remove_all(root);
}

}  // namespace
}  // namespace quarrix
