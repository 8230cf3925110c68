#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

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
      {"copied, old path kept", [](const fs::path& from, const fs::path& to) { fs::copy_file(from, to); }, false},
      {"linked, old path kept", [](const fs::path& from, const fs::path& to) { fs::create_hard_link(from, to); }, false},
      {"renamed, then rewritten",
       [](const fs::path& from, const fs::path& to) {
         fs::rename(from, to);
         ASSERT_TRUE(plat::write_file(to, lines_of("rewritten", 30)));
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
    ASSERT_TRUE(plat::write_file(from, lines_of("read", 30)));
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
