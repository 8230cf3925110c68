/*
 * Tests which names in a directory's managed list a collection may delete. The first test feeds
 * the name rule alone with built names and near misses. The second builds a real index folder with
 * a link to a sibling folder, fills the managed list with needed, unneeded and foreign names, and
 * collects twice. That list carries over between the two passes, so the second pass shows what the
 * first one removed from it and what it left.
 */
#include "quarrix/src/directory/garbage_collect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/directory/removable_files.hpp"
#include "quarrix/src/index/segment_component.hpp"
#include "quarrix/src/index/segment_id.hpp"

namespace quarrix {
namespace {

namespace fs = std::filesystem;

// Both names have the same shape, 32 hex digits and `.idx`, so only the set of needed files tells
// them apart.
const std::string kUnneeded = "0123456789abcdef0123456789abcdef.idx";
const std::string kNeeded = "fedcba9876543210fedcba9876543210.idx";

// The rule: plain names of the engine's own file kinds, nothing else.
TEST(RemovableFiles, OnlyPlainNamesOfTheEnginesKinds) {
  const SegmentId id = *SegmentId::parse("0123456789abcdef0123456789abcdef");
  for (const SegmentComponent component : kAllSegmentComponents) {
    // No stamp, the smallest one and 2^64 - 1, whose 20 digits give the longest number a name can
    // hold.
    for (const std::optional<Opstamp> opstamp : {std::optional<Opstamp>(), std::optional<Opstamp>(0),
                                                 std::optional<Opstamp>(18446744073709551615ULL)}) {
      // Taking the names from component_path ties the rule to the code that names the files: a
      // kind added there but not known to the rule fails here.
      const std::string name = component_path(id, opstamp, component).string();
      EXPECT_TRUE(is_removable_index_file(name)) << name;
    }
  }
  // Near misses matter most here: upper-case hex digits, 31 digits instead of 32, a character
  // after the extension, a `.del` name with no stamp or with `1x` as its stamp, and a good file
  // name behind a folder part.
  for (const char* name : {"meta.json", ".managed.json", ".quarrix-writer.lock", ".tmpAbCdEf", "evil/victim.txt",
                           "evil/.bashrc", "sub/0123456789abcdef0123456789abcdef.idx", "notes.txt",
                           "0123456789ABCDEF0123456789abcdef.idx", "0123456789abcdef0123456789abcde.idx",
                           "0123456789abcdef0123456789abcdef.idx2", "0123456789abcdef0123456789abcdef.del",
                           "0123456789abcdef0123456789abcdef.1x.del", "0123456789abcdef0123456789abcdef.",
                           "../0123456789abcdef0123456789abcdef.idx"}) {
    EXPECT_FALSE(is_removable_index_file(name)) << name;
  }
}

// A managed list from a copied or downloaded folder may name anything: a file behind a link to another
// folder, a file in a real sub-folder, dot files there, plain files of the user. Only the unneeded
// files of the engine's own kinds go; every other name stays with its file, and the list keeps it.
TEST(GarbageCollectTest, DeletesOnlyUnneededFilesOfItsOwnKinds) {
  plat::testing::TempDir tmp;
  const fs::path folder = tmp / "index";
  const fs::path outside = tmp / "outside";
  fs::create_directories(folder / "sub");
  fs::create_directories(outside);
  ASSERT_TRUE(plat::write_file(outside / "victim.txt", "outside"));
  ASSERT_TRUE(plat::write_file(outside / ".bashrc", "outside too"));
  ASSERT_TRUE(plat::write_file(folder / "sub" / "notes.txt", "in a sub-folder"));
  ASSERT_TRUE(plat::write_file(folder / "notes.txt", "the user's"));
  // Through this link `evil/victim.txt` names an existing file outside the index folder, so a
  // removal that just followed the path would reach it.
  fs::create_directory_symlink(outside, folder / "evil");
  auto dir = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*MmapDirectory::open(folder)));
  ASSERT_TRUE(dir);
  // Opening a file through the managed directory puts its name in the list; the files written
  // above bypass it and are inserted by hand below.
  for (const std::string& name : {kUnneeded, kNeeded, std::string("meta.json")}) {
    auto w = dir->open_write(name);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->terminate());
  }
  // `evil` is the link itself, and `gone.idx` has no file and no segment id: a refused name stays
  // listed even when nothing is on disk.
  const std::vector<std::string> foreign = {"evil/victim.txt", "evil/.bashrc", "sub/notes.txt", "notes.txt",
                                            "evil", "gone.idx"};
  for (const auto& name : foreign) dir->meta_informations()->data.managed_paths.insert(name);
  // The shape of this name is right, so its missing file counts as deleted, not as a failure, and
  // the name leaves the list.
  dir->meta_informations()->data.managed_paths.insert("ffffffffffffffffffffffffffffffff.store");  // already gone

  for (int round = 0; round < 2; ++round) {
    ::testing::internal::CaptureStderr();
    auto result = garbage_collect_files(*dir, [] { return std::unordered_set<std::string>{kNeeded}; });
    // Fetched before the first ASSERT, which returns from the test on failure and would leave
    // stderr captured.
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error().text();
    std::set<std::string> deleted;
    for (const auto& p : result->deleted_files) deleted.insert(p.string());
    std::set<std::string> kept;
    for (const auto& p : result->refused_files) kept.insert(p.string());
    EXPECT_TRUE(result->failed_to_delete_files.empty());
    // meta.json is not in the needed set either, yet it must show up in neither result list and
    // stay on disk.
    EXPECT_EQ(deleted, round == 0 ? (std::set<std::string>{kUnneeded, "ffffffffffffffffffffffffffffffff.store"})
                                  : std::set<std::string>{});
    EXPECT_EQ(kept, std::set<std::string>(foreign.begin(), foreign.end()));
    // One warning per name, on the first collection only.
    for (const auto& name : foreign) {
      // The quotes keep `evil` from matching inside `evil/victim.txt`, and `notes.txt` inside
      // `sub/notes.txt`.
      EXPECT_EQ(warnings.find("\"" + name + "\"") != std::string::npos, round == 0) << name << ": " << warnings;
    }
  }
  EXPECT_FALSE(fs::exists(folder / kUnneeded));
  EXPECT_TRUE(fs::exists(folder / kNeeded));
  EXPECT_TRUE(fs::exists(folder / "meta.json"));
  EXPECT_EQ(plat::read_file(outside / "victim.txt").value(), "outside");
  EXPECT_EQ(plat::read_file(outside / ".bashrc").value(), "outside too");
  EXPECT_EQ(plat::read_file(folder / "sub" / "notes.txt").value(), "in a sub-folder");
  EXPECT_EQ(plat::read_file(folder / "notes.txt").value(), "the user's");
  EXPECT_TRUE(fs::is_symlink(folder / "evil"));
  const auto& paths = dir->meta_informations()->data.managed_paths;
  EXPECT_FALSE(paths.contains(kUnneeded));
  for (const auto& name : foreign) EXPECT_TRUE(paths.contains(name)) << name;
}

}  // namespace
}  // namespace quarrix
