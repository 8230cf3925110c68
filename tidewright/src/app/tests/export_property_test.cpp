// A model test of the export over the real program: random exports of random homes into one output
// folder, with files of the user's own of every kind created, replaced and deleted before and during
// runs, runs killed at random moments and at each step of putting their files in place, runs started
// together, runs with one or two file operations failing as a failing disk makes them fail (through
// the preloaded fault library: any creation, write, sync, rename, removal or folder creation in the
// output folder, the analytical step's manifest update included), work folders made by hand, by
// another user or open to others, commit records the export did not write, and files of the user's
// at names the export writes. After every step the folder holds exactly the last export made (its
// tables counted independently from the home's files) and every entry of the user's, unchanged; a
// run ends with status 0 only when its export is in place whole.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/app/tests/background_program.hpp"
#include "tidewright/src/ingestion/parquet/tests/duckdb_reader.hpp"

namespace fs = std::filesystem;
using plat::testing::TempDir;

namespace {

constexpr const char* kWorkFolder = ".tidewright-export";
constexpr const char* kPause = "TIDEWRIGHT_TEST_COMMIT_PAUSE";
constexpr const char* kPauseStep = "TIDEWRIGHT_TEST_COMMIT_PAUSE_STEP";

// The file operations the fault library can make fail.
constexpr const char* kOperations[] = {"create", "write", "fsync", "rename", "unlink", "mkdir"};

// The tables the analytical step is made from, and those it adds.
constexpr const char* kAnalyticsInputs[] = {"claude_conversations", "claude_tool_calls", "claude_sessions",
                                            "claude_file_edits", "claude_subagents"};
constexpr const char* kAnalyticalTables[] = {"v_session_gaps", "v_session_tool_phases", "v_session_quality",
                                             "user_directory", "model_prices"};

// Names the export writes that no home of this test fills (it has no cost or usage caches, tasks,
// todos or plans): the user may put files of their own there, and the export must refuse to start
// while they are.
constexpr const char* kExportNamesLeftEmpty[] = {"claude_costs.parquet", "claude_activity.parquet",
                                                 "claude_tasks.parquet"};
constexpr const char* kSourcesLeftOut[] = {".claude/readout-cost-cache.json", ".claude/stats-cache.json",
                                           ".claude/tasks", ".claude/todos", ".claude/plans"};

// A home to export and what its files say the export holds.
struct Home {
  fs::path dir;
  int prompts = 0;           // lines of both prompt histories
  int debug_lines = 0;       // lines of the debug log
  bool analytics = false;    // exported with the analytical step
};

// Entries of the user's own are named "u_..." or ".u_..."; the export's tables never are. The user's
// files at names the export writes are theirs too.
bool is_users(const std::string& name) {
  return name.starts_with("u_") || name.starts_with(".u_") ||
         std::find(std::begin(kExportNamesLeftEmpty), std::end(kExportNamesLeftEmpty), name) !=
             std::end(kExportNamesLeftEmpty);
}

// Every entry below `root` whose first name passes `take`, by relative path: "file:<bytes>",
// "dir", "link:<target>" or "fifo". Links are described, never followed.
std::map<std::string, std::string> describe(const fs::path& root, bool (*take)(const std::string&)) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = it->path().lexically_relative(root);
    if (!take(rel.begin()->string())) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    const auto type = it->symlink_status().type();
    std::string what;
    if (type == fs::file_type::symlink) what = "link:" + fs::read_symlink(it->path()).string();
    else if (type == fs::file_type::directory) what = "dir";
    else if (type == fs::file_type::fifo) what = "fifo";
    else what = "file:" + plat::read_file(it->path()).value_or("<unreadable>");
    entries[rel.string()] = what;
  }
  return entries;
}

bool not_users(const std::string& name) { return !is_users(name) && name != kWorkFolder; }

struct ExportRun {
  Background program;
  Home home;
  bool counted = false;  // under the fault library
  // What the run wrote, for failure messages.
  std::string said() const { return program.out() + plat::read_file(program.err_file).value_or(""); }
};

class ExportProperty : public ::testing::Test {
 protected:
  TempDir homes;
  TempDir work;
  fs::path out = work.path() / "out";
  fs::path marker = work.path() / "pause";
  std::mt19937 rng{0};
  std::map<std::string, std::string> users;  // the model of the user's entries
  std::optional<Home> current;               // the last export made
  std::map<std::string, std::string> current_bytes;
  int homes_made = 0;
  int run_millis = 500;
  fs::path counts_file = work.path() / "op-counts";
  fs::path fault_log = work.path() / "failed-ops";  // the operations made to fail
  std::map<std::string, long> op_counts;  // the most operations of each kind a run made

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

  Home make_home() {
    Home h;
    h.dir = homes.path() / ("h" + std::to_string(homes_made++));
    fs::copy(TW_FIXTURE_HOME, h.dir, fs::copy_options::recursive);
    for (const char* source : kSourcesLeftOut) fs::remove_all(h.dir / source);
    h.prompts = pick(0, 4);
    h.debug_lines = pick(0, 3);
    std::string history, debug;
    for (int i = 0; i < h.prompts; ++i) {
      history += R"({"display":"prompt )" + std::to_string(i) + R"(","pastedContents":{},"timestamp":)" +
                 std::to_string(1714557600000 + i * 1000) + R"(,"project":"/work/app"})" "\n";
    }
    for (int i = 0; i < h.debug_lines; ++i) debug += "2024-05-01T10:00:0" + std::to_string(i) + ".000Z [DEBUG] line\n";
    if (h.prompts == 0) fs::remove(h.dir / ".claude/history.jsonl");
    else EXPECT_TRUE(plat::write_file(h.dir / ".claude/history.jsonl", history));
    if (h.debug_lines == 0) fs::remove(h.dir / ".claude/debug/s1.txt");
    else EXPECT_TRUE(plat::write_file(h.dir / ".claude/debug/s1.txt", debug));
    if (pick(0, 1) == 0) fs::remove_all(h.dir / ".codex");
    else h.prompts += 1;  // the Codex history's one prompt
    if (pick(0, 2) == 0) fs::remove_all(h.dir / ".claude/projects");
    return h;
  }

  // Starts an export of `h`, paused at a step of putting its files in place, or with the file
  // operations `errors` ("kind:k,...", counted in the output folder) failing with `errno_value`; a
  // run under the fault library adds what it did to the operation counts.
  ExportRun start(const Home& h, std::optional<int> pause_step = std::nullopt, const std::string& errors = "",
                  int errno_value = EIO) {
    std::vector<std::pair<std::string, std::string>> env;
    if (pause_step) env = {{kPause, marker.string()}, {kPauseStep, std::to_string(*pause_step)}};
    const bool faulty = !errors.empty() || op_counts.empty();
    if (faulty) {
      fs::create_directories(out);
      fs::remove(counts_file);
      env.insert(env.end(), {{"LD_PRELOAD", VL_FAULT_SHIM},
                             {"VL_FAULT_PROGRAM", "tidewright"},
                             {"VL_FAULT_UNDER", out.string()},
                             {"VL_FAULT_ERRORS", errors},
                             {"VL_FAULT_ERRNO", std::to_string(errno_value)},
                             {"VL_OP_COUNTS", counts_file.string()},
                             {"VL_FAULT_LOG", fault_log.string()}});
    }
    const char* path = std::getenv("PATH");
    const std::string old_path = path != nullptr ? path : "/usr/bin:/bin";
    // The analytical step runs the duckdb program built beside tidewright.
    if (h.analytics) env.emplace_back("PATH", fs::path(TIDEWRIGHT_BIN).parent_path().string() + ":" + old_path);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<std::string> args{"export", "--output", out.string()};
    if (!h.analytics) args.emplace_back("--skip-analytics");
    ExportRun r{Background::start(h.dir, args), h};
    for (const auto& [name, value] : env) ::unsetenv(name.c_str());
    ::setenv("PATH", old_path.c_str(), 1);
    r.counted = faulty;
    return r;
  }

  // Waits for a run under the fault library and adds its operations to the counts.
  int finish(const ExportRun& r) {
    const int status = r.program.wait();
    if (r.counted) {
      const std::string text = plat::read_file(counts_file).value_or("");
      std::istringstream lines(text);
      std::string kind;
      long count = 0;
      while (lines >> kind >> count) op_counts[kind] = std::max(op_counts[kind], count);
    }
    return status;
  }

  // One or two file operations of the next run to fail, drawn from those runs made.
  std::string draw_errors() {
    std::string errors;
    for (int i = pick(1, 2); i > 0; --i) {
      const std::string kind = kOperations[pick(0, static_cast<int>(std::size(kOperations)) - 1)];
      const long made = std::max(1L, op_counts[kind]);
      if (!errors.empty()) errors += ",";
      errors += kind + ":" + std::to_string(std::uniform_int_distribution<long>(1, made)(rng));
    }
    return errors;
  }

  static bool exited(const ExportRun& r, int* status) {
    int raw = 0;
    if (::waitpid(r.program.pid, &raw, WNOHANG) != r.program.pid) return false;
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
  }

  // Waits for the run to reach its pause (true) or to end first (false, its status in `status`).
  bool reaches_pause(const ExportRun& r, int* status) {
    for (int i = 0; i < 30 * 100; ++i) {
      if (fs::exists(marker)) return true;
      if (exited(r, status)) return false;
      ::usleep(10000);
    }
    ADD_FAILURE() << "the run neither paused nor ended";
    return false;
  }

  // One change to the user's entries, on disk and in the model.
  void change_users() {
    const std::string k = std::to_string(pick(0, 4));
    const int kind = pick(0, 6);
    const auto remove = [&](const std::string& name) {
      fs::remove_all(out / name);
      std::erase_if(users, [&](const auto& e) { return e.first == name || e.first.starts_with(name + "/"); });
    };
    const auto file = [&](const std::string& name, const std::string& bytes) {
      remove(name);
      ASSERT_TRUE(plat::write_file(out / name, bytes));
      users[name] = "file:" + bytes;
    };
    const std::string bytes = "mine " + std::to_string(pick(0, 1 << 20));
    fs::create_directories(out);
    switch (kind) {
      case 0: file("u_" + k + ".parquet", bytes); break;
      case 1: file("u_" + k + ".parquet.tmp", bytes); break;
      case 2: file(".u_" + k, bytes); break;
      case 3: {
        const std::string dir = "u_dir" + k;
        remove(dir);
        fs::create_directories(out / dir / "inner");
        users[dir] = "dir";
        users[dir + "/inner"] = "dir";
        for (const char* name : {"manifest.json", "claude_prompts.parquet", "inner/manifest.json"}) {
          const std::string text = name == std::string("manifest.json") ? R"({"tables": ["claude_prompts"]})" : bytes;
          ASSERT_TRUE(plat::write_file(out / dir / name, text));
          users[dir + "/" + name] = "file:" + text;
        }
        break;
      }
      case 4: {
        const std::string name = "u_link" + k + ".parquet";
        const std::string target = pick(0, 1) == 0 ? "claude_prompts.parquet" : (work.path() / "nowhere").string();
        remove(name);
        fs::create_symlink(target, out / name);
        users[name] = "link:" + target;
        break;
      }
      case 5: {
        const std::string name = "u_fifo" + k;
        remove(name);
        ASSERT_EQ(::mkfifo((out / name).c_str(), 0644), 0);
        users[name] = "fifo";
        break;
      }
      default:
        if (!users.empty()) {
          auto it = users.begin();
          std::advance(it, pick(0, static_cast<int>(users.size()) - 1));
          remove(fs::path(it->first).begin()->string());
        }
    }
  }

  void change_users_a_few() {
    for (int i = pick(1, 3); i > 0; --i) change_users();
  }

  // The bytes of the export in the folder: manifest.json and every table it lists.
  std::map<std::string, std::string> export_bytes() {
    return describe(out, [](const std::string& name) { return not_users(name); });
  }

  // The folder holds the export of `h` (tables counted from its files) and nothing else of the export's.
  void expect_export_of(const Home& h, const std::string& when) {
    SCOPED_TRACE(when);
    auto text = plat::read_file(out / "manifest.json");
    ASSERT_TRUE(text) << "no manifest";
    const auto manifest = nlohmann::json::parse(*text);
    std::set<std::string> listed, present;
    for (const auto& t : manifest["tables"]) listed.insert(t.get<std::string>() + ".parquet");
    for (const auto& e : fs::directory_iterator(out)) {
      const std::string name = e.path().filename().string();
      if (not_users(name) && name != "manifest.json") present.insert(name);
    }
    EXPECT_EQ(listed, present);
    tw::testing::DuckdbReader reader;
    std::map<std::string, int> counts;
    for (const auto& file : listed) {
      counts[file] = std::stoi(reader.value("SELECT count(*) FROM read_parquet('" + (out / file).string() + "')"));
    }
    const auto expect_count = [&](const std::string& file, int rows) {
      if (rows == 0) EXPECT_FALSE(counts.contains(file)) << file;
      else EXPECT_EQ(counts[file], rows) << file;
    };
    expect_count("claude_prompts.parquet", h.prompts);
    expect_count("claude_debug_logs.parquet", h.debug_lines);
    // The analytical tables are made from five base tables; with all five there, they are listed.
    const bool inputs = std::all_of(std::begin(kAnalyticsInputs), std::end(kAnalyticsInputs), [&](const char* table) {
      return listed.contains(std::string(table) + ".parquet");
    });
    for (const char* table : kAnalyticalTables) {
      EXPECT_EQ(listed.contains(std::string(table) + ".parquet"), h.analytics && inputs) << table;
    }
  }

  void made(const Home& h, const std::string& when) {
    expect_export_of(h, when);
    current = h;
    current_bytes = export_bytes();
  }

  // After every step: the user's entries as the model has them, and, unless a killed run left its
  // files half put in place, the last export exactly.
  void expect_folder(const std::string& when, bool settled = true) {
    SCOPED_TRACE(when);
    EXPECT_EQ(describe(out, [](const std::string& name) { return is_users(name); }), users);
    if (settled && current) EXPECT_EQ(export_bytes(), current_bytes);
  }

  // A run killed after its commit record: the next run first finishes putting it in place (seen at
  // that run's first pause), then makes its own export.
  void expect_finished_by_next_run(const Home& killed) {
    const Home next = make_home();
    ExportRun r = start(next, 0);
    int status = -1;
    ASSERT_TRUE(reaches_pause(r, &status)) << status << r.said();
    expect_export_of(killed, "finished by the next run");
    expect_folder("finished by the next run", false);
    fs::remove(marker);
    ASSERT_EQ(finish(r), 0) << r.said();
    made(next, "after finishing the killed run's");
  }

  // A run with file operations failing: it succeeds with its export in place whole, or fails with the
  // earlier export whole, or, once its commit record is in place, fails saying the next export
  // finishes putting its files in place.
  void export_with_errors(const std::string& when) {
    Home h = make_home();
    h.analytics = pick(0, 2) == 0;
    const std::string errors = draw_errors();
    SCOPED_TRACE("failing " + errors + (h.analytics ? " with the analytical step" : ""));
    ExportRun r = start(h, std::nullopt, errors, pick(0, 1) == 0 ? EIO : ENOSPC);
    const int status = finish(r);
    const std::string err = plat::read_file(r.program.err_file).value_or("");
    SCOPED_TRACE("failed: " + plat::read_file(fault_log).value_or("none"));
    fs::remove(fault_log);
    if (status == 0) {
      made(h, when);
    } else {
      ASSERT_EQ(status, 1) << r.said();
      if (err.find("finishes putting them in place") != std::string::npos) {
        expect_folder(when, false);
        expect_finished_by_next_run(h);
      } else {
        EXPECT_NE(err.find("Error: "), std::string::npos) << err;
        expect_folder(when);
      }
    }
  }

  // The export's work folder or commit record tampered with: a record naming the user's files, a
  // record of the export's own names whose run folder is gone, the folder of another user or open to
  // others (each refused, with what to do, the folder unchanged; the user then does it), a folder
  // the user made by hand, with a file of theirs in it (used, the file kept), or a manifest.json of
  // another user's listing a file of the user's at an export name as the earlier export's (no
  // export's manifest, so the file is in the way and kept; the user then puts the real one back).
  // `chosen` is the case to make; drawn when not given.
  void tamper_with_the_work_folder(const std::string& when, std::optional<int> chosen = std::nullopt) {
    const fs::path folder = out / kWorkFolder;
    if (!fs::exists(folder)) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
    const auto identity = [](const fs::path& p) {
      struct stat st {};
      ::lstat(p.c_str(), &st);
      return nlohmann::json{{"name", p.filename().string()},
                            {"device", st.st_dev},
                            {"inode", st.st_ino},
                            {"changed", st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec}};
    };
    std::string refusal, refusal_too;
    std::function<void()> do_as_told;
    int kind = chosen ? *chosen : pick(0, 4);
    if ((kind == 2 || kind == 5) && ::geteuid() != 0) kind = 3;  // only root can give files away
    switch (kind) {
      case 0: {  // a record naming the user's files, with their real identities where they exist
        const fs::path mine = out / "u_0.parquet";
        fs::remove_all(mine);
        ASSERT_TRUE(plat::write_file(mine, "mine"));
        users["u_0.parquet"] = "file:mine";
        fs::create_directories(folder / "run-1");
        ASSERT_TRUE(plat::write_file(folder / "run-1" / "u_1.parquet", "planted"));
        nlohmann::json record;
        if (pick(0, 1) == 0) {
          record = {{"run", "run-1"}, {"put", {"u_1.parquet", "manifest.json"}}, {"drop", {"u_0.parquet"}}};
        } else {
          record = {{"run", "run-1"},
                    {"put", {identity(folder / "run-1" / "u_1.parquet"), identity(out / "manifest.json")}},
                    {"drop", {identity(mine)}}};
        }
        ASSERT_TRUE(plat::write_file(folder / "commit", record.dump()));
        refusal = (folder / "commit").string() + " is not a commit record an export wrote";
        do_as_told = [&] { fs::remove(folder / "commit"); };
        break;
      }
      case 1: {  // the export's own names, the earlier manifest and a table named as they are
        nlohmann::json drop = {identity(out / "manifest.json")};
        for (const auto& e : fs::directory_iterator(out)) {
          if (e.path().extension() == ".parquet" && !is_users(e.path().filename().string())) {
            drop.push_back(identity(e.path()));
            break;
          }
        }
        const nlohmann::json record = {
            {"run", "run-7"},
            {"put", {{{"name", "claude_prompts.parquet"}, {"device", 1}, {"inode", 1}, {"changed", 1}},
                     {{"name", "manifest.json"}, {"device", 1}, {"inode", 2}, {"changed", 1}}}},
            {"drop", drop}};
        ASSERT_TRUE(plat::write_file(folder / "commit", record.dump()));
        break;
      }
      case 2:
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        refusal = folder.string() + " belongs to ";
        do_as_told = [&] { fs::remove_all(folder); };
        break;
      case 3:
        fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
        refusal = folder.string() + " can be changed by other users (mode 0777)";
        do_as_told = [&] { fs::permissions(folder, fs::perms::others_write | fs::perms::group_write, fs::perm_options::remove); };
        break;
      case 5: {
        const fs::path manifest = out / "manifest.json";
        const std::string original = plat::read_file(manifest).value_or("");
        ASSERT_FALSE(original.empty());
        auto planted = nlohmann::json::parse(original);
        planted["tables"].push_back("claude_tasks");
        const std::string planted_text = planted.dump();
        fs::remove(manifest);
        ASSERT_TRUE(plat::write_file(manifest, planted_text));
        fs::permissions(manifest, fs::perms(0644), fs::perm_options::replace);
        ASSERT_EQ(::chown(manifest.c_str(), 65534, 65534), 0);
        current_bytes["manifest.json"] = "file:" + planted_text;
        ASSERT_TRUE(plat::write_file(out / "claude_tasks.parquet", "mine"));
        users["claude_tasks.parquet"] = "file:mine";
        refusal = "manifest.json (not an export's manifest)";
        refusal_too = "claude_tasks.parquet";
        do_as_told = [this, manifest, original] {
          fs::remove(manifest);
          ASSERT_TRUE(plat::write_file(manifest, original));
          fs::permissions(manifest, fs::perms(0644), fs::perm_options::replace);
          current_bytes["manifest.json"] = "file:" + original;
          fs::remove(out / "claude_tasks.parquet");
          users.erase("claude_tasks.parquet");
        };
        break;
      }
      default:
        fs::remove_all(folder);
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
        ASSERT_TRUE(plat::write_file(folder / "u_note", "my note"));
    }
    const Home h = make_home();
    ExportRun r = start(h);
    const int status = finish(r);
    if (refusal.empty()) {
      ASSERT_EQ(status, 0) << r.said();
      made(h, when);
    } else {
      EXPECT_EQ(status, 1) << r.said();
      const std::string err = plat::read_file(r.program.err_file).value_or("");
      EXPECT_NE(err.find(refusal), std::string::npos) << err;
      EXPECT_NE(err.find(refusal_too), std::string::npos) << err;
      EXPECT_EQ(r.program.out().find("Records:"), std::string::npos) << "tables were built";
      expect_folder(when);
      do_as_told();
    }
    if (kind == 4) EXPECT_EQ(plat::read_file(folder / "u_note").value_or(""), "my note");
  }

  // A file of the user's at a name the export writes: the export is refused before any table is
  // built, naming it; the user then moves it away.
  void users_file_at_an_export_name(const std::string& when) {
    const std::string name = kExportNamesLeftEmpty[pick(0, static_cast<int>(std::size(kExportNamesLeftEmpty)) - 1)];
    fs::create_directories(out);
    ASSERT_TRUE(plat::write_file(out / name, "mine"));
    users[name] = "file:mine";
    const Home h = make_home();
    ExportRun r = start(h);
    EXPECT_EQ(finish(r), 1) << r.said();
    const std::string err = plat::read_file(r.program.err_file).value_or("");
    EXPECT_NE(err.find(name), std::string::npos) << err;
    EXPECT_NE(err.find("Move it away or delete it"), std::string::npos) << err;
    EXPECT_EQ(r.program.out().find("Records:"), std::string::npos) << "tables were built";
    expect_folder(when);
    fs::remove(out / name);
    users.erase(name);
  }
};

TEST_F(ExportProperty, TheFolderHoldsTheLastExportAndEveryFileOfTheUsersUnchanged) {
  const char* seed_text = std::getenv("TIDEWRIGHT_EXPORT_PROPERTY_SEED");
  const unsigned seed = seed_text != nullptr ? static_cast<unsigned>(std::stoul(seed_text)) : 20261218u;
  const char* steps_text = std::getenv("TIDEWRIGHT_EXPORT_PROPERTY_STEPS");
  const int steps = steps_text != nullptr ? std::stoi(steps_text) : 40;
  rng.seed(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  change_users_a_few();
  {
    const Home h = make_home();
    const auto started = std::chrono::steady_clock::now();
    ExportRun r = start(h);
    ASSERT_EQ(finish(r), 0) << r.said();
    run_millis = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    made(h, "first export");
    expect_folder("first export");
  }

  for (int step = 0; step < steps; ++step) {
    const int op = pick(0, 10);
    const std::string when = "step " + std::to_string(step) + " op " + std::to_string(op);
    SCOPED_TRACE(when);
    int status = -1;
    switch (op) {
      case 0:  // a whole export, the user changing files before it and while it reads
      case 1: {  // paused at a random step of putting files in place, the user changing files there
        change_users_a_few();
        const Home h = make_home();
        ExportRun r = start(h, pick(0, 7));
        ::usleep(pick(0, run_millis) * 1000);
        change_users();
        if (reaches_pause(r, &status)) {
          change_users_a_few();
          fs::remove(marker);
          status = finish(r);
        }
        ASSERT_EQ(status, 0) << r.said();
        made(h, when);
        break;
      }
      case 2: {  // killed at a random step, before or after its commit record
        const Home h = make_home();
        const int pause = pick(0, 5);
        ExportRun r = start(h, pause);
        if (!reaches_pause(r, &status)) {
          ASSERT_EQ(status, 0) << r.said();
          made(h, when);
          break;
        }
        change_users();
        ::kill(r.program.pid, SIGKILL);
        EXPECT_EQ(r.program.wait(), 128 + SIGKILL);
        fs::remove(marker);
        if (pause == 0) {
          expect_folder(when);
        } else {
          expect_folder(when, false);
          expect_finished_by_next_run(h);
        }
        break;
      }
      case 3: {  // killed at a random moment
        const Home h = make_home();
        ExportRun r = start(h);
        ::usleep(pick(0, run_millis * 6 / 5) * 1000);
        ::kill(r.program.pid, SIGKILL);
        status = r.program.wait();
        if (fs::exists(out / kWorkFolder / "commit")) {
          expect_folder(when, false);
          expect_finished_by_next_run(h);
        } else if (status == 0 || export_bytes() != current_bytes) {
          // Ended, or killed after its files were all in place.
          made(h, when);
        }
        break;
      }
      case 4: {  // two runs at once: one is refused or they run one after the other
        const Home h = make_home();
        ExportRun first = start(h);
        ExportRun second = start(h);
        for (ExportRun* r : {&first, &second}) {
          const int s = r->program.wait();
          const std::string err = plat::read_file(r->program.err_file).value_or("");
          EXPECT_TRUE(s == 0 || (s == 1 && err.find("Another export into") != std::string::npos)) << s << err;
        }
        made(h, when);
        break;
      }
      case 5:
      case 6:
        export_with_errors(when);
        break;
      case 7:
        tamper_with_the_work_folder(when);
        break;
      case 8:
        users_file_at_an_export_name(when);
        break;
      default:
        change_users_a_few();
    }
    expect_folder(when);
    if (::testing::Test::HasFatalFailure()) return;
  }

  // Drawn too seldom to leave to the draw: a manifest another user planted.
  if (::geteuid() == 0) {
    tamper_with_the_work_folder("a manifest of another user's", 5);
    expect_folder("a manifest of another user's");
  } else {
    std::cout << "[ skipped ] a manifest of another user's: only root can give a file to another user\n";
  }
}

}  // namespace
