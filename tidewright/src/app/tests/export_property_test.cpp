// A model test of the export over the real program: random exports of random homes into one output
// folder, with files of the user's own of every kind created, replaced and deleted before and during
// runs, runs killed at random moments and at each step of putting their files in place, and runs
// started together. After every step the folder holds exactly the last export made (its tables
// counted independently from the home's files) and every entry of the user's, unchanged.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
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

// A home to export and what its files say the export holds.
struct Home {
  fs::path dir;
  int prompts = 0;      // lines of both prompt histories
  int debug_lines = 0;  // lines of the debug log
};

// Entries of the user's own are named "u_..." or ".u_..."; the export's tables never are.
bool is_users(const std::string& name) { return name.starts_with("u_") || name.starts_with(".u_"); }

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

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

  Home make_home() {
    Home h;
    h.dir = homes.path() / ("h" + std::to_string(homes_made++));
    fs::copy(TW_FIXTURE_HOME, h.dir, fs::copy_options::recursive);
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

  ExportRun start(const Home& h, std::optional<int> pause_step = std::nullopt) {
    if (pause_step) {
      ::setenv(kPause, marker.c_str(), 1);
      ::setenv(kPauseStep, std::to_string(*pause_step).c_str(), 1);
    }
    ExportRun r{Background::start(h.dir, {"export", "--output", out.string(), "--skip-analytics"}), h};
    ::unsetenv(kPause);
    ::unsetenv(kPauseStep);
    return r;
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
    ASSERT_EQ(r.program.wait(), 0) << r.said();
    made(next, "after finishing the killed run's");
  }
};

TEST_F(ExportProperty, TheFolderHoldsTheLastExportAndEveryFileOfTheUsersUnchanged) {
  const char* seed_text = std::getenv("TIDEWRIGHT_EXPORT_PROPERTY_SEED");
  const unsigned seed = seed_text != nullptr ? static_cast<unsigned>(std::stoul(seed_text)) : 20261218u;
  const char* steps_text = std::getenv("TIDEWRIGHT_EXPORT_PROPERTY_STEPS");
  const int steps = steps_text != nullptr ? std::stoi(steps_text) : 24;
  rng.seed(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  change_users_a_few();
  {
    const Home h = make_home();
    const auto started = std::chrono::steady_clock::now();
    ExportRun r = start(h);
    ASSERT_EQ(r.program.wait(), 0) << r.said();
    run_millis = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    made(h, "first export");
    expect_folder("first export");
  }

  for (int step = 0; step < steps; ++step) {
    const int op = pick(0, 5);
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
          status = r.program.wait();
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
      default:
        change_users_a_few();
    }
    expect_folder(when);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
