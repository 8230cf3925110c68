// The export as a user runs it: each run leaves one complete export in the output folder, or fails
// clearly with the earlier export whole. Counts are checked against the session files themselves and
// the files read back through the database engine.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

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

constexpr const char* kPauseVariable = "TIDEWRIGHT_TEST_COMMIT_PAUSE";
constexpr const char* kWorkFolder = ".tidewright-export";

// The analytical tables an export with the analytical step adds.
const std::set<std::string> kAnalyticalTables = {"v_session_gaps", "v_session_tool_phases", "v_session_quality",
                                                 "user_directory", "model_prices"};

class Export : public ::testing::Test {
 protected:
  TempDir home;
  TempDir work;  // output folders live here, apart from the home the export reads

  void SetUp() override { fs::copy(TW_FIXTURE_HOME, home.path(), fs::copy_options::recursive); }

  fs::path out() const { return work.path() / "out"; }

  ProcessResult run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {},
                    const std::string& program = TIDEWRIGHT_BIN) {
    return run_in(home.path(), args, std::move(env), program);
  }

  ProcessResult run_in(const fs::path& cwd, const std::vector<std::string>& args,
                       std::map<std::string, std::optional<std::string>> env = {},
                       const std::string& program = TIDEWRIGHT_BIN) {
    ProcessOptions o;
    o.env = {{"HOME", home.path().string()}, {"USER", "tester"}, {"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin"}};
    for (auto& [k, v] : env) o.env[k] = v;
    o.cwd = cwd.string();
    return plat::testing::run_process(program, args, o);
  }

  ProcessResult export_to(const fs::path& dir, bool analytics = false,
                          std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> args{"export", "--output", dir.string()};
    if (!analytics) args.push_back("--skip-analytics");
    return run(args, std::move(env));
  }

  // An export started in the background that stops at change `step` of putting its files in place
  // (see TIDEWRIGHT_TEST_COMMIT_PAUSE), waited for until it gets there: `marker` then exists.
  fs::path marker = work.path() / "pause";
  Background start_paused_at(const char* step) {
    ::setenv(kPauseVariable, marker.c_str(), 1);
    ::setenv("TIDEWRIGHT_TEST_COMMIT_PAUSE_STEP", step, 1);
    auto run = Background::start(home.path(), {"export", "--output", out().string(), "--skip-analytics"});
    ::unsetenv(kPauseVariable);
    ::unsetenv("TIDEWRIGHT_TEST_COMMIT_PAUSE_STEP");
    for (int i = 0; i < 400 && !fs::exists(marker); ++i) ::usleep(50000);
    return run;
  }

  // With the analytical step, run by the duckdb program built beside tidewright, and the file
  // operations `errors` in the output folder failing (see the fault library), if any.
  ProcessResult export_with_analytics(const fs::path& dir, const std::string& errors = "") {
    std::map<std::string, std::optional<std::string>> env{
        {"PATH", fs::path(TIDEWRIGHT_BIN).parent_path().string() + ":/usr/bin:/bin"}};
    if (!errors.empty()) {
      env.insert({{"LD_PRELOAD", VL_FAULT_SHIM},
                  {"VL_FAULT_PROGRAM", "tidewright"},
                  {"VL_FAULT_UNDER", dir.string()},
                  {"VL_FAULT_ERRORS", errors},
                  {"VL_FAULT_ERRNO", std::to_string(ENOSPC)}});
    }
    return export_to(dir, true, std::move(env));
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

// Every file of the folder with its bytes (the export's own work folder aside).
std::map<std::string, std::string> contents_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != kWorkFolder) files[e.path().filename().string()] = *plat::read_file(e.path());
  }
  return files;
}

// What runs left in the export's own folder in `output`: anything but an empty lock file (kept on
// purpose) is a leftover.
std::vector<std::string> leftovers_in(const fs::path& output) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(output / kWorkFolder)) {
    const std::string name = e.path().filename().string();
    if (name != "lock" || fs::file_size(e.path()) != 0) names.push_back(name);
  }
  return names;
}

// The manifest names exactly the folder's tables (the user's own `users` aside), and every table
// reads back whole.
std::map<std::string, std::string> row_counts(const fs::path& dir, const std::set<std::string>& users = {}) {
  const auto manifest = manifest_of(dir);
  std::set<std::string> listed;
  for (const auto& t : manifest["tables"]) listed.insert(t.get<std::string>());
  std::set<std::string> present = parquet_tables_in(dir);
  for (const auto& name : users) present.erase(name);
  EXPECT_EQ(listed, present);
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
  EXPECT_TRUE(leftovers_in(out()).empty());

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
  auto first = start_paused_at("0");
  ASSERT_TRUE(fs::exists(marker)) << first.out();

  auto second = export_to(out());
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Another export into " + out().string() + " is running"), std::string::npos) << second.err;

  fs::remove(marker);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(row_counts(out()).at("claude_prompts"), "3");
  EXPECT_TRUE(leftovers_in(out()).empty());
}

// Killed or interrupted just before the new files take the folder's place: the earlier export is
// there whole, and the next export removes what the stopped one left.
TEST_F(Export, AnInterruptedExportLeavesTheEarlierOneWhole) {
  ASSERT_EQ(export_to(out()).status, 0);
  const auto earlier = contents_of(out());
  fs::remove_all(home / ".claude");
  for (int sig : {SIGKILL, SIGINT}) {
    auto run = start_paused_at("0");
    ASSERT_TRUE(fs::exists(marker)) << run.out();
    ::kill(run.pid, sig);
    EXPECT_EQ(run.wait(), 128 + sig);
    fs::remove(marker);
    EXPECT_EQ(contents_of(out()), earlier) << sig;
  }
  EXPECT_FALSE(leftovers_in(out()).empty());
  ASSERT_EQ(export_to(out()).status, 0);
  EXPECT_TRUE(leftovers_in(out()).empty());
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
  EXPECT_TRUE(leftovers_in(out()).empty());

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
  EXPECT_TRUE(leftovers_in(out()).empty());
}

// The output folder is a mount point (a tmpfs here): everything the export needs is inside it, so
// exports into it succeed, again and again, and keep the user's files.
TEST_F(Export, AMountPointIsExportedInto) {
  const fs::path mount_point = work.path() / "mounted";
  fs::create_directories(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "): the test needs to mount as root";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  ASSERT_TRUE(plat::write_file(mount_point / "mine.parquet", "my own"));
  for (const char* prompts : {"3", "2"}) {
    auto r = export_to(mount_point);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(row_counts(mount_point, {"mine"}).at("claude_prompts"), prompts);
    fs::remove_all(home / ".codex");
  }
  EXPECT_EQ(*plat::read_file(mount_point / "mine.parquet"), "my own");
  EXPECT_TRUE(leftovers_in(mount_point).empty());
}

// An output folder the user can write inside a folder they cannot write is exported into; an output
// folder they cannot write is refused naming the entry that failed and why. Root writes anywhere, so
// as root the program runs as another user (nobody).
TEST_F(Export, AnOutputFolderInAParentTheUserCannotWriteIsExportedInto) {
  const bool as_root = ::geteuid() == 0;
  if (as_root && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to run the export as another user";
  const uid_t user = as_root ? 65534 : ::geteuid();
  const fs::path parent = work.path() / "shared";
  const fs::path output = parent / "mine";
  fs::create_directories(output);
  ASSERT_EQ(::chown(output.c_str(), user, static_cast<gid_t>(-1)), 0);
  // The other user reads the home and reaches the folder.
  for (const fs::path& root : {home.path(), work.path()}) {
    fs::permissions(root, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_symlink()) continue;
      fs::permissions(e.path(), fs::perms::others_read | (e.is_directory() ? fs::perms::others_exec : fs::perms::none),
                      fs::perm_options::add);
    }
  }
  ASSERT_EQ(::chmod(parent.c_str(), 0555), 0);
  const auto export_as_user = [&](const fs::path& dir) {
    if (!as_root) return export_to(dir);
    return run({"--reuid=65534", "--regid=65534", "--clear-groups", TIDEWRIGHT_BIN, "export", "--output", dir.string(),
                "--skip-analytics"},
               {}, "/usr/bin/setpriv");
  };
  for (int run = 0; run < 2; ++run) {
    auto r = export_as_user(output);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  EXPECT_EQ(row_counts(output).at("claude_prompts"), "3");
  EXPECT_EQ(fs::status(parent).permissions() & fs::perms::all, fs::perms(0555));
  EXPECT_EQ(std::distance(fs::directory_iterator(parent), fs::directory_iterator()), 1);

  const fs::path theirs = parent / "not-mine";
  ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
  fs::create_directories(theirs);
  ASSERT_EQ(::chmod(theirs.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(parent.c_str(), 0555), 0);
  auto refused = export_as_user(theirs);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Failed to create the export's work folder"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find((theirs / kWorkFolder).string() + ": Permission denied"), std::string::npos)
      << refused.err;
  ::chmod(parent.c_str(), 0755);
}

// A folder name of 250 bytes: nothing is put beside the folder, so no name grows past the limit.
TEST_F(Export, AFolderNameOf250BytesIsExportedInto) {
  const fs::path output = work.path() / std::string(250, 'n');
  for (int run = 0; run < 2; ++run) {
    auto r = export_to(output);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  EXPECT_EQ(row_counts(output).at("claude_prompts"), "3");
  EXPECT_TRUE(leftovers_in(output).empty());
}

// Links planted at the export's own names (its work folder, its lock, a table of the earlier export)
// are replaced, never followed: nothing is created or written where they point. A link at the
// manifest's name is no manifest, so the export does not take the tables for its own and is refused,
// naming them all.
TEST_F(Export, LinksAtTheExportsOwnNamesAreNotFollowed) {
  const fs::path elsewhere = work.path() / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_TRUE(plat::write_file(elsewhere / "precious", "keep me"));
  fs::create_directories(out());
  fs::create_directory_symlink(elsewhere, out() / kWorkFolder);
  auto first = export_to(out());
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("Removed a link at " + (out() / kWorkFolder).string()), std::string::npos) << first.out;

  fs::remove(out() / kWorkFolder / "lock");
  fs::create_symlink(elsewhere / "lock-target", out() / kWorkFolder / "lock");
  fs::remove(out() / "claude_prompts.parquet");
  fs::create_symlink(elsewhere / "precious", out() / "claude_prompts.parquet");
  auto second = export_to(out());
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_FALSE(fs::is_symlink(out() / kWorkFolder));
  EXPECT_FALSE(fs::is_symlink(out() / kWorkFolder / "lock"));
  EXPECT_FALSE(fs::is_symlink(out() / "claude_prompts.parquet"));
  EXPECT_EQ(row_counts(out()).at("claude_prompts"), "3");

  fs::remove(out() / "manifest.json");
  fs::create_symlink(elsewhere / "precious", out() / "manifest.json");
  auto third = export_to(out());
  EXPECT_EQ(third.status, 1);
  EXPECT_NE(third.err.find("are at names the export writes, and no manifest.json of an earlier export lists them"),
            std::string::npos)
      << third.err;
  EXPECT_NE(third.err.find("them alone: manifest.json (not an export's manifest), claude_conversations.parquet"), std::string::npos)
      << third.err;
  EXPECT_TRUE(fs::is_symlink(out() / "manifest.json"));

  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  EXPECT_EQ(*plat::read_file(elsewhere / "precious"), "keep me");
}

// A signal to tidewright during the analytical step ends the engine program too, and the next export
// removes what the stopped one left and takes its lock over with a log line.
TEST_F(Export, ASignalToTheExportEndsTheAnalyticalEngineToo) {
  const fs::path bin = home.path() / "slow-bin";
  const fs::path pid_file = work.path() / "engine.pid";
  fs::create_directories(bin);
  ASSERT_TRUE(plat::write_file(bin / "duckdb",
                               "#!/bin/sh\n"
                               "[ \"$1\" = -version ] && exit 0\n"
                               "echo $$ > '" + pid_file.string() + "'\n"
                               "exec sleep 60\n",
                               0755));
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  auto run = Background::start(home.path(), {"export", "--output", out().string()});
  ::setenv("PATH", path.c_str(), 1);
  const auto has_pid = [&] { return !plat::read_file(pid_file).value_or("").empty(); };
  for (int i = 0; i < 400 && !has_pid(); ++i) ::usleep(50000);
  ASSERT_TRUE(has_pid()) << run.out();
  const pid_t engine = std::stoi(*plat::read_file(pid_file));
  ::kill(run.pid, SIGTERM);
  EXPECT_EQ(run.wait(), 128 + SIGTERM);
  // Gone, or a zombie waiting for whoever adopted it to reap it.
  const auto running = [&] {
    auto stat = plat::read_file("/proc/" + std::to_string(engine) + "/stat");
    if (!stat) return false;
    const auto close = stat->rfind(')');
    return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] != 'Z';
  };
  for (int i = 0; i < 100 && running(); ++i) ::usleep(50000);
  EXPECT_FALSE(running());
  if (running()) ::kill(engine, SIGKILL);

  auto next = export_to(out());
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_NE(next.out.find("Took over the export lock"), std::string::npos) << next.out;
  EXPECT_TRUE(leftovers_in(out()).empty());
}

// Entries of the user's own in the output folder, whatever their name or kind, written before or
// while an export puts its files in place, are left as they are; the working folder may be the
// output folder.
TEST_F(Export, TheUsersOwnEntriesAreKeptWhateverTheirNameAndWheneverWritten) {
  ASSERT_EQ(export_to(out()).status, 0);
  fs::create_directories(out() / "assets");
  ASSERT_TRUE(plat::write_file(out() / "assets" / "manifest.json", "{\"tables\": [\"claude_prompts\"]}"));
  ASSERT_TRUE(plat::write_file(out() / "my_analysis.parquet", "v1"));
  ASSERT_TRUE(plat::write_file(out() / "notes.parquet.tmp", "notes"));

  auto run = start_paused_at("2");
  ASSERT_TRUE(fs::exists(marker)) << run.out();
  EXPECT_FALSE(fs::exists(out() / "manifest.json"));  // taken away first, put back last
  ASSERT_TRUE(plat::write_file(out() / "during.parquet", "new"));
  ASSERT_TRUE(plat::write_file(out() / "my_analysis.parquet", "v2"));
  fs::remove(marker);
  ASSERT_EQ(run.wait(), 0);

  auto in_place = run_in(out(), {"export", "--output", ".", "--skip-analytics"});
  ASSERT_EQ(in_place.status, 0) << in_place.err;
  EXPECT_EQ(row_counts(out(), {"my_analysis", "during"}).at("claude_prompts"), "3");
  EXPECT_EQ(*plat::read_file(out() / "my_analysis.parquet"), "v2");
  EXPECT_EQ(*plat::read_file(out() / "during.parquet"), "new");
  EXPECT_EQ(*plat::read_file(out() / "notes.parquet.tmp"), "notes");
  EXPECT_EQ(*plat::read_file(out() / "assets" / "manifest.json"), "{\"tables\": [\"claude_prompts\"]}");
  EXPECT_TRUE(leftovers_in(out()).empty());
}

// Killed while its files were being put in place (after its commit record, the earlier manifest and
// one earlier table gone): the next export first finishes putting them in place, so the folder holds
// the killed run's export whole, then makes its own.
TEST_F(Export, AnExportKilledWhilePuttingItsFilesInPlaceIsFinishedByTheNext) {
  ASSERT_EQ(export_to(out()).status, 0);
  fs::remove_all(home / ".claude");
  auto killed = start_paused_at("3");
  ASSERT_TRUE(fs::exists(marker)) << killed.out();
  ::kill(killed.pid, SIGKILL);
  EXPECT_EQ(killed.wait(), 128 + SIGKILL);
  fs::remove(marker);
  EXPECT_FALSE(fs::exists(out() / "manifest.json"));
  EXPECT_TRUE(fs::exists(out() / kWorkFolder / "commit"));

  auto next = start_paused_at("0");
  ASSERT_TRUE(fs::exists(marker)) << next.out();
  EXPECT_TRUE(next.wait_for_output("Finished putting in place the export of an interrupted run"));
  const std::map<std::string, std::string> killed_export{
      {"claude_conversations", "2"}, {"claude_prompts", "1"}, {"claude_sessions", "1"}};
  EXPECT_EQ(row_counts(out()), killed_export);
  fs::remove(marker);
  EXPECT_EQ(next.wait(), 0);
  EXPECT_EQ(row_counts(out()), killed_export);
  EXPECT_TRUE(leftovers_in(out()).empty());
}

// What stands in the way of an export is told at once, before any table is built: with manifest.json
// deleted, every table of the earlier export (the analytical ones too) in one refusal, together with
// a work folder the export cannot trust; and the same after a killed commit whose work folder the
// user removed. Doing as told lets the next export through.
TEST_F(Export, EverythingInTheWayIsToldInOneRefusalBeforeAnyTableIsBuilt) {
  // A home of eight tables (no cost or usage caches, tasks, todos or plans), with the analytical five.
  for (const char* source : {".claude/readout-cost-cache.json", ".claude/stats-cache.json", ".claude/tasks",
                             ".claude/todos", ".claude/plans"}) {
    fs::remove_all(home / source);
  }
  auto first = export_with_analytics(out());
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const auto tables = row_counts(out());
  ASSERT_EQ(tables.size(), 13u);
  for (const auto& table : kAnalyticalTables) EXPECT_TRUE(tables.contains(table)) << table;

  fs::remove(out() / "manifest.json");
  const fs::path folder = out() / kWorkFolder;
  const bool as_root = ::geteuid() == 0;
  if (as_root) ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  else fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
  const auto before = contents_of(out());
  auto refused = export_with_analytics(out());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("2 things are in its way"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(as_root ? "(uid 65534), not to the user running this export"
                                     : folder.string() + " can be changed by other users"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find(as_root ? "sudo rm -r '" + folder.string() + "'" : "chmod go-w '" + folder.string() + "'"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("13 entries in " + out().string()), std::string::npos) << refused.err;
  for (const auto& [table, rows] : tables) {
    EXPECT_NE(refused.err.find(table + ".parquet"), std::string::npos) << table << refused.err;
  }
  EXPECT_NE(refused.err.find("whose manifest.json was removed can simply be deleted"), std::string::npos);
  EXPECT_EQ(refused.out.find("Records:"), std::string::npos) << "tables were built: " << refused.out;
  EXPECT_EQ(contents_of(out()), before);

  // As told: the folder removed (or closed to others), the old tables deleted.
  if (as_root) fs::remove_all(folder);
  else fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  for (const auto& [table, rows] : tables) fs::remove(out() / (table + ".parquet"));
  auto again = export_with_analytics(out());
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(row_counts(out()), tables);

  // Killed while putting its files in place, then the work folder removed by hand: whatever of the
  // two exports is there is in the way, told at once.
  auto killed = start_paused_at("4");
  ASSERT_TRUE(fs::exists(marker)) << killed.out();
  ::kill(killed.pid, SIGKILL);
  EXPECT_EQ(killed.wait(), 128 + SIGKILL);
  fs::remove(marker);
  fs::remove_all(folder);
  const auto left = parquet_tables_in(out());
  auto after_kill = export_with_analytics(out());
  EXPECT_EQ(after_kill.status, 1);
  EXPECT_NE(after_kill.err.find(std::to_string(left.size()) + " entries in "), std::string::npos) << after_kill.err;
  for (const auto& table : left) EXPECT_NE(after_kill.err.find(table + ".parquet"), std::string::npos) << table;
  for (const auto& table : left) fs::remove(out() / (table + ".parquet"));
  auto cleared = export_with_analytics(out());
  ASSERT_EQ(cleared.status, 0) << cleared.out << cleared.err;
  EXPECT_EQ(row_counts(out()).at("claude_prompts"), "3");
}

// The analytical step succeeds, but listing its tables in the run's manifest.json fails at the
// temporary file's creation, write, sync or rename (a full disk): the run fails naming the step, and
// the earlier export, its analytical tables included, stays whole.
TEST_F(Export, AnalyticalTablesTheManifestCannotListFailTheRun) {
  auto first = export_with_analytics(out());
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const auto earlier = contents_of(out());
  ASSERT_TRUE(earlier.contains("model_prices.parquet"));
  // The second manifest.json.tmp of the run is the one that lists the analytical tables.
  for (const char* operation : {"create", "write", "fsync", "rename"}) {
    SCOPED_TRACE(operation);
    auto failed = export_with_analytics(out(), std::string(operation) + ":2:manifest.json.tmp");
    EXPECT_EQ(failed.status, 1) << failed.out;
    EXPECT_NE(failed.err.find("Export failed in the analytical step; " + out().string() +
                              " is as it was before this export"),
              std::string::npos)
        << failed.err;
    EXPECT_NE(failed.out.find("Analytical tables failed: the analytical tables could not be listed in the "
                              "manifest: Failed to write " + (out() / "manifest.json").string() +
                              ": No space left on device"),
              std::string::npos)
        << failed.out;
    EXPECT_EQ(failed.out.find("analytical tables materialized"), std::string::npos) << failed.out;
    EXPECT_EQ(contents_of(out()), earlier);
    EXPECT_TRUE(leftovers_in(out()).empty());
  }
}

// Two disk errors in one run: the sync of the commit record's folder fails after the record took its
// place, and a removal of the run's files would fail too. The record in place is the export made: the
// run says the next export finishes putting it in place and removes nothing of it, and the next
// export does, so the folder holds the failed run's export whole, never a mix of two.
TEST_F(Export, TwoDiskErrorsInOneRunLeaveTheEarlierExportOrTheNewOneWhole) {
  ASSERT_EQ(export_to(out()).status, 0);
  const auto earlier = contents_of(out());
  const std::string history = *plat::read_file(home / ".claude/history.jsonl");
  ASSERT_TRUE(plat::write_file(home / ".claude/history.jsonl", history + history));
  ASSERT_EQ(export_to(work / "expected").status, 0);
  const auto expected = row_counts(work / "expected");
  ASSERT_NE(expected, row_counts(out()));

  std::map<std::string, std::optional<std::string>> faults{
      {"LD_PRELOAD", VL_FAULT_SHIM},
      {"VL_FAULT_PROGRAM", "tidewright"},
      {"VL_FAULT_UNDER", out().string()},
      {"VL_FAULT_ERRORS", "fsync:1:.tidewright-export,unlink:1:claude_debug_logs.parquet"}};
  auto failed = export_to(out(), false, faults);
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_NE(failed.err.find("the next export into " + out().string() + " finishes putting them in place"),
            std::string::npos)
      << failed.err;
  EXPECT_EQ(contents_of(out()), earlier);
  EXPECT_TRUE(fs::exists(out() / kWorkFolder / "commit"));

  // The next export first puts the failed run's export in place, whole.
  ASSERT_TRUE(plat::write_file(home / ".claude/history.jsonl", history));
  auto next = start_paused_at("0");
  ASSERT_TRUE(fs::exists(marker)) << next.out();
  EXPECT_EQ(row_counts(out()), expected);
  EXPECT_NE(next.out().find("Finished putting in place the export of an interrupted run"), std::string::npos);
  fs::remove(marker);
  EXPECT_EQ(next.wait(), 0);
  EXPECT_EQ(row_counts(out()).at("claude_prompts"), "3");
  EXPECT_TRUE(leftovers_in(out()).empty());
}

// A failed run removes its run folder; one file that cannot be removed does not keep the others, and
// is reported; the next export removes what is left.
TEST_F(Export, ARemovalThatFailsDoesNotStopTheOthersAndIsReported) {
  ASSERT_EQ(export_to(out()).status, 0);
  const auto earlier = contents_of(out());
  const fs::path bin = home.path() / "failing-bin";
  fs::create_directories(bin);
  ASSERT_TRUE(plat::write_file(bin / "duckdb", "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\necho failed >&2\nexit 1\n", 0755));
  auto failed = export_to(out(), true,
                          {{"PATH", bin.string() + ":/usr/bin:/bin"},
                           {"LD_PRELOAD", VL_FAULT_SHIM},
                           {"VL_FAULT_PROGRAM", "tidewright"},
                           {"VL_FAULT_UNDER", out().string()},
                           {"VL_FAULT_ERRORS", "unlink:1:claude_prompts.parquet"}});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("Export failed in the analytical step"), std::string::npos) << failed.err;
  EXPECT_NE(failed.out.find("Could not remove " + (out() / kWorkFolder).string() + "/run-"), std::string::npos)
      << failed.out;
  EXPECT_EQ(contents_of(out()), earlier);
  const auto left = leftovers_in(out());
  ASSERT_EQ(left.size(), 1u);
  std::vector<std::string> inside;
  for (const auto& e : fs::directory_iterator(out() / kWorkFolder / left.front())) {
    inside.push_back(e.path().filename().string());
  }
  EXPECT_EQ(inside, std::vector<std::string>{"claude_prompts.parquet"});

  auto next = export_to(out());
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("Removed " + (out() / kWorkFolder / left.front()).string() + " left by an interrupted export"),
            std::string::npos)
      << next.out;
  EXPECT_TRUE(leftovers_in(out()).empty());
}
