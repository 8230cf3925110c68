/*
 * Pins down the exact text and the failures of writing an export's manifest and of adding tables
 * to it. The tests work on real files in a temporary folder and mostly compare the whole file, so
 * key order, indentation and the missing final newline are part of what they hold fast. As the
 * time of writing changes from run to run, with_fixed_time masks it before a comparison and a
 * separate pattern checks its form.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/export/export_manifest.hpp"

namespace fs = std::filesystem;

namespace {

// The single byte is no Parquet, so the listing test also shows that tables are found by file name
// alone.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

std::string read(const fs::path& path) { return plat::read_file(path).value_or("<unreadable>"); }

// The manifest text with its time replaced by a fixed one.
std::string with_fixed_time(const std::string& text) {
  return std::regex_replace(text, std::regex(R"("generated": "[^"]*")"), R"("generated": "T")");
}

}  // namespace

TEST(ExportManifest, TimeIsUtcWithTheShortestFractionAndAnOffset) {
  // The fraction takes three, six or nine digits, the fewest that lose nothing: 120'000'000 ns
  // gives .120, 1'000 ns gives .000001, and zero gives no fraction at all.
  const std::pair<plat::UtcTime, std::string> cases[] = {
      {{1'709'618'828, 0}, "2024-03-05T06:07:08+00:00"},
      {{1'709'618'828, 120'000'000}, "2024-03-05T06:07:08.120+00:00"},
      {{1'709'618'828, 1'000}, "2024-03-05T06:07:08.000001+00:00"},
      {{1'709'618'828, 1}, "2024-03-05T06:07:08.000000001+00:00"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(tw::manifest_time_text(time), text);
}

TEST(ExportManifest, ListsTheParquetFilesSortedAndWritesThemExactly) {
  plat::testing::TempDir dir;
  // Only the first four are tables. The others fail on the upper-case ending, the empty stem,
  // another ending, or a byte that is not UTF-8 and so has no place in JSON text.
  for (const char* name : {"claude_tool_calls.parquet", "claude_conversations.parquet", "a.b.parquet", "B.parquet",
                           "UPPER.PARQUET", ".parquet", "notes.txt", "claude_costs.parquet.tmp", "\xff.parquet"}) {
    touch(dir / name);
  }
  fs::create_directory(dir / "manifest.json.d");

  auto listed = tw::write_export_manifest(dir.path());
  ASSERT_TRUE(listed) << listed.error().chain();
  EXPECT_EQ(*listed, 4u);
  // Names sort by byte value, so B (0x42) comes before a.b (0x61).
  EXPECT_EQ(with_fixed_time(read(dir / "manifest.json")),
            "{\n"
            "  \"counts\": {\n"
            "    \"B\": 1,\n"
            "    \"a.b\": 1,\n"
            "    \"claude_conversations\": 1,\n"
            "    \"claude_tool_calls\": 1\n"
            "  },\n"
            "  \"format\": \"parquet\",\n"
            "  \"generated\": \"T\",\n"
            "  \"tables\": [\n"
            "    \"B\",\n"
            "    \"a.b\",\n"
            "    \"claude_conversations\",\n"
            "    \"claude_tool_calls\"\n"
            "  ]\n"
            "}");
  EXPECT_TRUE(std::regex_search(read(dir / "manifest.json"),
                                std::regex(R"("generated": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00")")));

  // Tables whose export failed are left out.
  const std::vector<std::string> failed = {"claude_tool_calls", "B"};
  // Both files are still on disk; the names in `failed` carry no .parquet, and 4 - 2 leaves 2.
  listed = tw::write_export_manifest(dir.path(), failed);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, 2u);
  EXPECT_NE(read(dir / "manifest.json").find("\"tables\": [\n    \"a.b\",\n    \"claude_conversations\"\n  ]"),
            std::string::npos);
}

TEST(ExportManifest, EmptyDirectoryAndWriteFailure) {
  plat::testing::TempDir dir;
  // 99 stands for a failure, which must not pass for the 0 tables of an empty folder.
  ASSERT_EQ(tw::write_export_manifest(dir.path()).value_or(99), 0u);
  EXPECT_EQ(with_fixed_time(read(dir / "manifest.json")),
            "{\n  \"counts\": {},\n  \"format\": \"parquet\",\n  \"generated\": \"T\",\n  \"tables\": []\n}");

  auto missing = tw::write_export_manifest(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to write " + (dir / "missing" / "manifest.json").string());
}

// A manifest that does not parse as an object is left as it is; one that cannot be read or written
// back fails naming it, for its tables would not be listed.
TEST(ExportManifest, AddingTablesKeepsTheRestAndAddsNoSecondCopy) {
  plat::testing::TempDir dir;
  ASSERT_TRUE(plat::write_file(
      dir / "manifest.json",
      R"({"tables": ["x", "user_directory"], "counts": {"x": 1}, "generated": "G", "format": "parquet"})"));
  const std::string_view names[] = {"v_a", "user_directory", "model_prices"};
  ASSERT_TRUE(tw::add_tables_to_manifest(dir.path(), names));
  // New tables go to the end of the list in the order given, while counts are sorted by name.
  // user_directory was listed but had no count: it gets one without a second entry in the list.
  EXPECT_EQ(read(dir / "manifest.json"),
            "{\n"
            "  \"counts\": {\n"
            "    \"model_prices\": 1,\n"
            "    \"user_directory\": 1,\n"
            "    \"v_a\": 1,\n"
            "    \"x\": 1\n"
            "  },\n"
            "  \"format\": \"parquet\",\n"
            "  \"generated\": \"G\",\n"
            "  \"tables\": [\n"
            "    \"x\",\n"
            "    \"user_directory\",\n"
            "    \"v_a\",\n"
            "    \"model_prices\"\n"
            "  ]\n"
            "}");

  for (const std::string text : {"[1, 2]", "not json", R"({"tables": 5})"}) {
    ASSERT_TRUE(plat::write_file(dir / "manifest.json", text));
    EXPECT_TRUE(tw::add_tables_to_manifest(dir.path(), names));
    // This one is an object, so it is written back, which shows only in its indentation.
    if (text == R"({"tables": 5})") {
      EXPECT_EQ(read(dir / "manifest.json"), "{\n  \"tables\": 5\n}");  // nothing to add to
    } else {
      EXPECT_EQ(read(dir / "manifest.json"), text);
    }
  }
}

TEST(ExportManifest, AddingTablesToAManifestThatCannotBeReadOrWrittenFails) {
  plat::testing::TempDir dir;
  const std::string_view names[] = {"model_prices"};
  auto missing = tw::add_tables_to_manifest(dir.path(), names);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to read " + (dir / "manifest.json").string());

  // The temporary file cannot be made where a folder holds its name.
  ASSERT_TRUE(plat::write_file(dir / "manifest.json", R"({"tables": [], "counts": {}})"));
  // With something inside, the folder cannot be cleared by a plain remove either.
  fs::create_directories(dir / "manifest.json.tmp" / "inside");
  auto unwritable = tw::add_tables_to_manifest(dir.path(), names);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message(), "Failed to write " + (dir / "manifest.json").string());
  EXPECT_EQ(read(dir / "manifest.json"), R"({"tables": [], "counts": {}})");
}
