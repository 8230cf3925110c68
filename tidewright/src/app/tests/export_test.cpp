// The export as a user runs it: each run leaves one complete export in the output folder, or fails
// clearly with the earlier export whole. Counts are checked against the session files themselves and
// the files read back through the database engine.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/fs/files.hpp"
#include "platform/testing/run_process.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/app/tests/background_program.hpp"
#include "tidewright/src/ingestion/parquet/tests/duckdb_reader.hpp"

namespace fs = std::filesystem;
using plat::testing::ProcessOptions;
using plat::testing::ProcessResult;
using plat::testing::TempDir;

namespace {

constexpr const char* kPauseVariable = "TIDEWRIGHT_TEST_SWAP_PAUSE";

class Export : public ::testing::Test {
 protected:
  TempDir home;
  TempDir work;  // output folders live here, apart from the home the export reads

  void SetUp() override { fs::copy(TW_FIXTURE_HOME, home.path(), fs::copy_options::recursive); }

  fs::path out() const { return work.path() / "out"; }

  ProcessResult run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {},
                    const std::string& program = TIDEWRIGHT_BIN) {
    ProcessOptions o;
    o.env = {{"HOME", home.path().string()}, {"USER", "tester"}, {"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin"}};
    for (auto& [k, v] : env) o.env[k] = v;
    o.cwd = home.path().string();
    return plat::testing::run_process(program, args, o);
  }

  ProcessResult export_to(const fs::path& dir, bool analytics = false,
                          std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> args{"export", "--output", dir.string()};
    if (!analytics) args.push_back("--skip-analytics");
    return run(args, std::move(env));
  }
};

nlohmann::json manifest_of(const fs::path& dir) {
  auto text = plat::read_file(dir / "manifest.json");
  EXPECT_TRUE(text) << dir;
  return text ? nlohmann::json::parse(*text) : nlohmann::json();
}

std::set<std::string> parquet_tables_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".parquet")) names.insert(name.substr(0, name.size() - 8));
  }
  return names;
}

// Every file of the folder with its bytes.
std::map<std::string, std::string> contents_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = *plat::read_file(e.path());
  return files;
}

// Entries beside the output folder that a run leaves behind (the lock file is kept on purpose).
std::vector<std::string> leftovers_beside(const fs::path& output) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(output.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name != output.filename().string() && !name.ends_with(".export-lock")) names.push_back(name);
  }
  return names;
}

// The manifest names exactly the folder's tables, and every table reads back whole.
std::map<std::string, std::string> row_counts(const fs::path& dir) {
  const auto manifest = manifest_of(dir);
  std::set<std::string> listed;
  for (const auto& t : manifest["tables"]) listed.insert(t.get<std::string>());
  EXPECT_EQ(listed, parquet_tables_in(dir));
  tw::testing::DuckdbReader reader;
  std::map<std::string, std::string> counts;
  for (const auto& table : listed) {
    counts[table] = reader.value("SELECT count(*) FROM read_parquet('" + (dir / (table + ".parquet")).string() + "')");
  }
  return counts;
}

std::size_t lines_in(const fs::path& file) {
  const std::string text = *plat::read_file(file);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
         (!text.empty() && text.back() != '\n' ? 1 : 0);
}

}  // namespace

// The files as the tools leave them when they stop mid-line or never write a final line feed: the
// export reads the last line as any other, so every table equals the export of the same files with
// line feeds, for every kind of file (transcripts, subagents, histories, debug logs, telemetry, the
// Codex rollout whose last line closes its turn).
TEST_F(Export, ALastLineWithoutALineFeedIsExportedLikeAnyOther) {
  ASSERT_EQ(export_to(work.path() / "with").status, 0);
  for (const auto& e : fs::recursive_directory_iterator(home.path())) {
    if (!e.is_regular_file()) continue;
    std::string text = *plat::read_file(e.path());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    ASSERT_TRUE(plat::write_file(e.path(), text));
  }
  auto r = export_to(work.path() / "without");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto with = row_counts(work.path() / "with");
  EXPECT_EQ(row_counts(work.path() / "without"), with);

  // Counted from the files: one prompt per history line, one debug row per log line.
  const std::size_t prompts = lines_in(home / ".claude/history.jsonl") + lines_in(home / ".codex/history.jsonl");
  EXPECT_EQ(with.at("claude_prompts"), std::to_string(prompts));
  EXPECT_EQ(with.at("claude_debug_logs"), std::to_string(lines_in(home / ".claude/debug/s1.txt")));
  tw::testing::DuckdbReader reader;
  const auto codex_messages = [&](const fs::path& dir) {
    return reader.value("SELECT count(*) || '/' || coalesce(sum(input_tokens), 0) FROM read_parquet('" +
                        (dir / "claude_conversations.parquet").string() + "') WHERE session_id LIKE '0199a1b2%'");
  };
  EXPECT_EQ(codex_messages(work.path() / "without"), codex_messages(work.path() / "with"));
  EXPECT_NE(codex_messages(work.path() / "with").substr(0, 2), "0/");
}

// A smaller home exported into the same folder: the folder holds exactly the second export (tables
// without rows this time are gone, the manifest lists what this export wrote); files of the user's
// own in the folder are kept.
TEST_F(Export, AnExportIntoAnEarlierOneLeavesExactlyThisExport) {
  ASSERT_EQ(export_to(out(), true, {{"PATH", fs::path(TIDEWRIGHT_BIN).parent_path().string() + ":/usr/bin:/bin"}}).status, 0);
  EXPECT_TRUE(fs::exists(out() / "claude_debug_logs.parquet"));
  EXPECT_TRUE(fs::exists(out() / "v_session_quality.parquet"));
  ASSERT_TRUE(plat::write_file(out() / "notes.txt", "mine"));

  fs::remove_all(home / ".claude");
  auto r = export_to(out());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto counts = row_counts(out());
  EXPECT_EQ(counts, (std::map<std::string, std::string>{
                        {"claude_conversations", "2"}, {"claude_prompts", "1"}, {"claude_sessions", "1"}}));
  EXPECT_EQ(*plat::read_file(out() / "notes.txt"), "mine");
  EXPECT_TRUE(leftovers_beside(out()).empty());

  // With the analytics: a base table they need has no rows, so they are skipped and the export stands.
  auto skipped = export_to(out(), true, {{"PATH", fs::path(TIDEWRIGHT_BIN).parent_path().string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_NE(skipped.out.find("Analytical tables skipped: Required table claude_tool_calls.parquet not found in " +
                             out().string()),
            std::string::npos)
      << skipped.out;
  EXPECT_EQ(row_counts(out()).size(), 3u);
}

// One export at a time per output folder: a second is refused while the first runs, and the first
// then completes whole.
TEST_F(Export, ASecondExportIntoTheSameFolderIsRefused) {
  const fs::path marker = work.path() / "pause";
  ::setenv(kPauseVariable, marker.c_str(), 1);
  auto first = Background::start(home.path(), {"export", "--output", out().string(), "--skip-analytics"});
  ::unsetenv(kPauseVariable);
  for (int i = 0; i < 400 && !fs::exists(marker); ++i) ::usleep(50000);
  ASSERT_TRUE(fs::exists(marker)) << first.out();

  auto second = export_to(out());
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Another export into " + out().string() + " is running"), std::string::npos) << second.err;

  fs::remove(marker);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(row_counts(out()).at("claude_prompts"), "3");
  EXPECT_TRUE(leftovers_beside(out()).empty());
}

// Killed or interrupted just before the new files take the folder's place: the earlier export is
// there whole, and the next export removes what the stopped one left.
TEST_F(Export, AnInterruptedExportLeavesTheEarlierOneWhole) {
  ASSERT_EQ(export_to(out()).status, 0);
  const auto earlier = contents_of(out());
  fs::remove_all(home / ".claude");
  const fs::path marker = work.path() / "pause";
  for (int sig : {SIGKILL, SIGINT}) {
    ::setenv(kPauseVariable, marker.c_str(), 1);
    auto run = Background::start(home.path(), {"export", "--output", out().string(), "--skip-analytics"});
    ::unsetenv(kPauseVariable);
    for (int i = 0; i < 400 && !fs::exists(marker); ++i) ::usleep(50000);
    ASSERT_TRUE(fs::exists(marker)) << run.out();
    ::kill(run.pid, sig);
    EXPECT_EQ(run.wait(), 128 + sig);
    fs::remove(marker);
    EXPECT_EQ(contents_of(out()), earlier) << sig;
  }
  EXPECT_FALSE(leftovers_beside(out()).empty());
  ASSERT_EQ(export_to(out()).status, 0);
  EXPECT_TRUE(leftovers_beside(out()).empty());
  EXPECT_EQ(row_counts(out()).size(), 3u);
}

// A full disk while the tables are written (a file size limit in the child) and while the analytical
// step writes (a duckdb program that fails as a full disk makes it, leaving a partial file): the run
// fails naming the step, and the earlier export is whole with no partial file in it.
TEST_F(Export, AFullDiskInAnyStepFailsTheRunAndKeepsTheEarlierExport) {
  ASSERT_EQ(export_to(out()).status, 0);
  const auto earlier = contents_of(out());

  const std::string limited = "trap '' XFSZ; ulimit -f 2; exec \"$0\" \"$@\"";
  auto tables = run({"-c", limited, TIDEWRIGHT_BIN, "export", "--output", out().string(), "--skip-analytics"}, {},
                    "/bin/sh");
  EXPECT_EQ(tables.status, 1) << tables.out;
  EXPECT_NE(tables.err.find("Export failed while writing the tables"), std::string::npos) << tables.err;
  EXPECT_NE(tables.out.find("\u2717 Export failed:"), std::string::npos) << tables.out;
  EXPECT_EQ(tables.out.find("Export complete"), std::string::npos) << tables.out;
  EXPECT_EQ(contents_of(out()), earlier);
  EXPECT_TRUE(leftovers_beside(out()).empty());

  const fs::path bin = home.path() / "fake-bin";
  fs::create_directories(bin);
  ASSERT_TRUE(plat::write_file(bin / "duckdb",
                               "#!/bin/sh\n"
                               "[ \"$1\" = -version ] && exit 0\n"
                               "dir=$(sed -n \"s|.*read_parquet('\\(.*\\)/claude_conversations.parquet').*|\\1|p\" | head -n 1)\n"
                               "printf 'PAR1 cut short' > \"$dir/tmp_claude_conversations.parquet\"\n"
                               "echo 'IO Error: No space left on device' >&2\n"
                               "exit 1\n",
                               0755));
  auto analytics = export_to(out(), true, {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(analytics.status, 1) << analytics.out;
  EXPECT_NE(analytics.err.find("Export failed in the analytical step"), std::string::npos) << analytics.err;
  EXPECT_NE(analytics.out.find("\u2717 Analytical tables failed: DuckDB failed: IO Error: No space left on device"),
            std::string::npos)
      << analytics.out;
  EXPECT_EQ(contents_of(out()), earlier);
  EXPECT_TRUE(leftovers_beside(out()).empty());
}

// Folders the swap would pull away from under something else are refused before anything is written.
TEST_F(Export, AFolderThatIsNotAnExportsOwnIsRefused) {
  fs::create_directories(out() / "assets");
  auto sub = export_to(out());
  EXPECT_EQ(sub.status, 1);
  EXPECT_NE(sub.err.find("holds assets, which is not part of an export"), std::string::npos) << sub.err;
  EXPECT_FALSE(fs::exists(out() / "manifest.json"));

  auto cwd = run({"export", "--output", ".", "--skip-analytics"});
  EXPECT_EQ(cwd.status, 1);
  EXPECT_NE(cwd.err.find("is the working folder or holds it"), std::string::npos) << cwd.err;
}
