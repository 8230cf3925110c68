#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/ingestion/file_identity_index.hpp"
#include "tidewright/src/ingestion/line_source.hpp"

namespace fs = std::filesystem;

namespace {

// `lines` lines of about 100 bytes, so that the first KiB is fingerprinted whole.
std::string lines_of(const std::string& tag, int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "{\"line\":\"" + tag + std::to_string(i) + "\",\"pad\":\"" + std::string(80, 'x') + "\"}\n";
  return text;
}

}  // namespace

// A tracked file is found again under another path when it is the same file, or the same bytes with
// its old path gone; never when its read bytes changed, nor while its old path still holds it.
TEST(FileIdentityIndex, FindsTrackedFilesThatMovedAndNothingElse) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& from, const fs::path& to)> change;
    bool found;
    int lines = 30;  // of about 100 bytes
  };
  const auto copy_then_remove = [](const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to);
    fs::remove(from);
  };
  const Case cases[] = {
      {"renamed", [](const fs::path& from, const fs::path& to) { fs::rename(from, to); }, true},
      {"renamed and grown",
       [](const fs::path& from, const fs::path& to) {
         fs::rename(from, to);
         std::ofstream(to, std::ios::app) << lines_of("more", 3);
       },
       true},
      {"renamed, another file put at its old path",
       [](const fs::path& from, const fs::path& to) {
         fs::rename(from, to);
         ASSERT_TRUE(plat::write_file(from, lines_of("other", 30)));
       },
       true},
      {"copied to another file system, old path gone", copy_then_remove, true},
      {"under a KiB, copied to another file system and grown, old path gone",
       [&](const fs::path& from, const fs::path& to) {
         copy_then_remove(from, to);
         std::ofstream(to, std::ios::app) << lines_of("more", 3);
       },
       true, 4},
      {"copied, old path kept", [](const fs::path& from, const fs::path& to) { fs::copy_file(from, to); }, false},
      {"linked, old path kept", [](const fs::path& from, const fs::path& to) { fs::create_hard_link(from, to); }, false},
      {"renamed, then rewritten",
       [](const fs::path& from, const fs::path& to) {
         fs::rename(from, to);
         ASSERT_TRUE(plat::write_file(to, lines_of("rewritten", 30)));
       },
       false},
      {"copied to another file system, another file put at its old path",
       [&](const fs::path& from, const fs::path& to) {
         copy_then_remove(from, to);
         ASSERT_TRUE(plat::write_file(from, lines_of("other", 30)));
       },
       true},
      {"copied, a copy of it put back at its old path",
       [&](const fs::path& from, const fs::path& to) {
         copy_then_remove(from, to);
         fs::copy_file(to, from);
       },
       false},
      {"copied and changed, old path gone",
       [&](const fs::path& from, const fs::path& to) {
         copy_then_remove(from, to);
         std::string text = *plat::read_file(to);
         text[text.size() - 10] = 'y';
         ASSERT_TRUE(plat::write_file(to, text));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plat::testing::TempDir dir;
    const fs::path from = dir / "a" / "s1.jsonl";
    const fs::path to = dir / "b" / "s1.jsonl";
    fs::create_directories(from.parent_path());
    fs::create_directories(to.parent_path());
    ASSERT_TRUE(plat::write_file(from, lines_of("read", c.lines)));
    auto read = tw::read_new_lines(from, 0, [](std::string_view, std::uint64_t) {});
    ASSERT_TRUE(read && read->mark);
    tw::BackfillState state;
    state.set_file_offset("claude.conversations", from.native(), read->end, &*read->mark);
    tw::FileIdentityIndex index(state);
    c.change(from, to);
    const auto found = index.find_moved(state, to);
    EXPECT_EQ(found.has_value(), c.found);
    if (found) EXPECT_EQ(*found, from.native());
    EXPECT_FALSE(index.find_moved(state, dir / "missing.jsonl"));
  }
}

// A gone file is found again by its bytes wherever it comes back, its own old path included (a folder
// restored from a backup, or moved out and back); never when the bytes it comes back with are others.
// An index that knew the file while it was tracked (as a running watcher's does) finds it as well as
// one built from the state after it went.
TEST(FileIdentityIndex, FindsGoneFilesThatCameBack) {
  struct Case {
    std::string name;
    bool at_old_path;
    bool changed;
  };
  const Case cases[] = {
      {"back at its old path", true, false},
      {"back elsewhere", false, false},
      {"back at its old path with other bytes", true, true},
      {"back elsewhere with other bytes", false, true},
  };
  for (const bool indexed_while_tracked : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (indexed_while_tracked ? ", indexed while tracked" : ""));
      plat::testing::TempDir dir;
      const fs::path from = dir / "a" / "s1.jsonl";
      fs::create_directories(from.parent_path());
      ASSERT_TRUE(plat::write_file(from, lines_of("read", 30)));
      auto read = tw::read_new_lines(from, 0, [](std::string_view, std::uint64_t) {});
      ASSERT_TRUE(read && read->mark);
      tw::BackfillState state;
      state.set_file_offset("claude.conversations", from.native(), read->end, &*read->mark);
      const fs::path backup = dir / "backup.jsonl";
      fs::copy_file(from, backup);
      tw::FileIdentityIndex index;
      if (indexed_while_tracked) index = tw::FileIdentityIndex(state);
      fs::remove(from);
      state.set_file_gone(from.native(), 1'700'000'000);
      if (indexed_while_tracked) index.note_gone(state, from.native());
      else index = tw::FileIdentityIndex(state);
      const fs::path back = c.at_old_path ? from : dir / "b" / "s1.jsonl";
      fs::create_directories(back.parent_path());
      std::string text = *plat::read_file(backup);
      if (c.changed) text[10] = 'X';
      ASSERT_TRUE(plat::write_file(back, text + lines_of("more", 2)));
      const auto found = index.find_moved(state, back);
      EXPECT_EQ(found.has_value(), !c.changed);
      if (found) EXPECT_EQ(*found, tw::gone_file_id(from.native()));
    }
  }
}

// Files read only in part of their first KiB are indexed by the fingerprint of as many first bytes:
// a file that moved is found by the length its own head was taken at, among heads of other lengths.
TEST(FileIdentityIndex, FindsMovedFilesAmongHeadsOfOtherLengths) {
  plat::testing::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  tw::BackfillState state;
  std::vector<fs::path> files;
  for (const int lines : {2, 5, 30}) {
    const fs::path path = dir / "a" / ("s" + std::to_string(lines) + ".jsonl");
    ASSERT_TRUE(plat::write_file(path, lines_of("f" + std::to_string(lines) + "-", lines)));
    auto read = tw::read_new_lines(path, 0, [](std::string_view, std::uint64_t) {});
    ASSERT_TRUE(read && read->mark);
    state.set_file_offset("claude.conversations", path.native(), read->end, &*read->mark);
    files.push_back(path);
  }
  const tw::FileIdentityIndex index(state);
  for (const auto& from : files) {
    SCOPED_TRACE(from.filename().string());
    // Copied, so that its device and inode say nothing: only its head can find it.
    const fs::path to = dir / "b" / from.filename();
    fs::copy_file(from, to);
    fs::remove(from);
    std::ofstream(to, std::ios::app) << lines_of("more", 3);
    const auto found = index.find_moved(state, to);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, from.native());
  }
}
