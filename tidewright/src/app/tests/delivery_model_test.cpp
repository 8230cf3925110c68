// A model of what a user's assistants do to their session files while the agent runs, stops, is
// killed and starts again: random appends, renames, Codex sessions moved into archived_sessions (on
// another file system where the test may mount one), transcripts moved to and from a project folder
// on another file system, project folders renamed, moved out of the watched folders and back or
// restored from a backup, new files at the paths that files were renamed away from, files rewritten
// and deleted. Every line written arrives at the counting server once; once more for each kill while
// it may have been in flight; a line that was rewritten or deleted before any agent could read it at
// most once. The state then tracks only files that are on disk.

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>

#include "tidewright/src/app/tests/delivery_fixture.hpp"
#include "tidewright/src/app/tests/test_mounts.hpp"
#include "tidewright/src/config/backfill_state.hpp"

using namespace delivery_testing;

namespace {

std::string claude_line(const std::string& session, const std::string& tag) {
  return R"({"type":"user","uuid":")" + tag + R"(","sessionId":")" + session +
         R"(","timestamp":"2024-05-01T11:00:00.000Z","message":{"role":"user","content":")" + tag + R"("}})" + "\n";
}

std::string codex_line(const std::string& type, const std::string& payload) {
  return R"({"timestamp":"2024-05-02T10:00:00.000Z","type":")" + type + R"(","payload":)" + payload + "}\n";
}

std::string codex_meta(const std::string& session) {
  return codex_line("session_meta", R"({"id":")" + session + R"(","cwd":"/repo"})");
}

// One whole turn: the user's message `<tag>-u` and the answer `<tag>-a`.
std::string codex_turn(const std::string& tag) {
  return codex_line("turn_context", R"({"turn_id":")" + tag + R"(","model":"gpt-x"})") +
         codex_line("response_item", R"({"type":"message","role":"user","content":[{"type":"input_text","text":")" +
                                         tag + R"(-u"}]})") +
         codex_line("response_item",
                    R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":")" + tag +
                        R"(-a"}]})") +
         codex_line("event_msg", R"({"type":"task_complete"})");
}

struct ModelFile {
  fs::path path;
  bool codex = false;
  std::string session;
  std::vector<std::string> rows;  // the rows its lines make, in order
};

struct Expectation {
  bool optional = false;     // rewritten or deleted before it arrived: at most once
  int kills = 0;             // kills while it was possibly in flight: each may send it once more
  bool settled = false;      // arrived, and its offset saved
};

class DeliveryModel : public Delivery {
 protected:
  std::mt19937 random{20261218};
  std::vector<ModelFile> files;
  std::map<std::string, Expectation> rows;
  std::optional<Background> agent;
  int next = 0;
  std::vector<std::string> log;

  // Another file system for a project folder and for archived Codex sessions, where the test may
  // mount one (moves there then copy and remove).
  std::optional<Tmpfs> other_disk;
  std::optional<Tmpfs> archive_disk;

  void SetUp() override {
    Delivery::SetUp();
    // Codex is installed: the agent follows its folder only when it is there as the agent starts.
    fs::create_directories(home / ".codex");
    other_disk.emplace(projects() / "-work-other-disk");
    archive_disk.emplace(archived());
    if (!other_disk->mounted()) std::cout << "[note] no moves across file systems: " << other_disk->why() << std::endl;
  }

  void TearDown() override {
    if (agent) {
      ::kill(agent->pid, SIGKILL);
      agent->wait();
      agent.reset();
    }
    other_disk.reset();
    archive_disk.reset();
  }

  bool on_other_disk(const fs::path& folder) const { return other_disk->mounted() && folder == other_disk->at(); }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
  std::string fresh(const std::string& prefix) { return prefix + std::to_string(next++); }
  fs::path projects() const { return home / ".claude/projects"; }
  fs::path sessions() const { return home / ".codex/sessions/2024/05/02"; }
  fs::path archived() const { return home / ".codex/archived_sessions"; }
  std::string rollout_name(const std::string& session) const {
    return "rollout-2024-05-02T10-00-00-" + session + ".jsonl";
  }

  void write_rows(ModelFile& f, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      const std::string tag = fresh(f.codex ? "x" : "c");
      if (f.codex) {
        text += codex_turn(tag);
        for (const char* end : {"-u", "-a"}) {
          f.rows.push_back(tag + end);
          rows[tag + end];
        }
      } else {
        text += claude_line(f.session, tag);
        f.rows.push_back(tag);
        rows[tag];
      }
    }
    std::ofstream(f.path, std::ios::app) << text;
  }

  void create() {
    ModelFile f;
    f.codex = pick(2) == 0;
    if (f.codex) {
      f.session = "0199a1b2-c3d4-7e5f-8a9b-" + std::to_string(100000000000 + next++);
      f.path = sessions() / rollout_name(f.session);
      fs::create_directories(f.path.parent_path());
      std::ofstream(f.path) << codex_meta(f.session);
    } else {
      f.session = fresh("s");
      const auto folders = project_folders();
      const fs::path folder = folders.empty() || pick(3) == 0 ? projects() / fresh("-work-p") : folders[pick(static_cast<int>(folders.size()))];
      fs::create_directories(folder);
      f.path = folder / (f.session + ".jsonl");
    }
    write_rows(f, 1 + pick(3));
    log.push_back("create " + f.path.filename().string());
    files.push_back(std::move(f));
  }

  std::vector<fs::path> project_folders() const {
    std::vector<fs::path> out;
    for (const auto& f : files) {
      if (!f.codex && std::find(out.begin(), out.end(), f.path.parent_path()) == out.end()) {
        out.push_back(f.path.parent_path());
      }
    }
    return out;
  }

  // The rows of `f` that have not arrived can no longer be asked for: their lines are gone.
  void lines_gone(const ModelFile& f) {
    const auto seen = arrived("claude_conversations", "content_text");
    for (const auto& r : f.rows) {
      if (seen.count(r) == 0) rows[r].optional = true;
    }
  }

  void step() {
    if (files.empty()) return create();
    ModelFile& f = files[pick(static_cast<int>(files.size()))];
    switch (pick(14)) {
      case 0:
      case 1:
      case 2:
        write_rows(f, 1 + pick(3));
        log.push_back("append " + f.path.filename().string());
        return;
      case 3:
      case 10:
        return create();
      case 4: {  // renamed; a transcript may go to another project folder
        const auto folders = project_folders();
        const fs::path folder = f.codex ? f.path.parent_path() : folders[pick(static_cast<int>(folders.size()))];
        if (f.codex) f.session += std::to_string(next++);  // a name no other file has had
        const fs::path to = f.codex ? folder / rollout_name(f.session) : folder / (fresh("r") + ".jsonl");
        move_path(f.path, to);  // the other folder may be on another file system
        log.push_back("rename " + f.path.filename().string() + " -> " + to.filename().string());
        f.path = to;
        return;
      }
      case 5: {  // a Codex session archived, or a project folder renamed
        if (f.codex) {
          if (f.path.parent_path() == archived()) return;
          fs::create_directories(archived());
          const fs::path to = archived() / f.path.filename();
          move_path(f.path, to);
          log.push_back("archive " + f.path.filename().string());
          f.path = to;
          return;
        }
        const fs::path from = f.path.parent_path();
        if (on_other_disk(from)) return;  // a mount point stays where it is
        const fs::path to = projects() / fresh("-work-q");
        fs::rename(from, to);
        log.push_back("rename folder " + from.filename().string() + " -> " + to.filename().string());
        for (auto& other : files) {
          if (!other.codex && other.path.parent_path() == from) other.path = to / other.path.filename();
        }
        return;
      }
      case 6: {  // rewritten from its start with other lines
        lines_gone(f);
        f.rows.clear();
        if (f.codex) {
          std::ofstream(f.path, std::ios::trunc) << codex_meta(f.session);
        } else {
          std::ofstream(f.path, std::ios::trunc);
        }
        write_rows(f, 2 + pick(3));
        log.push_back("rewrite " + f.path.filename().string());
        return;
      }
      case 7: {
        lines_gone(f);
        fs::remove(f.path);
        log.push_back("delete " + f.path.filename().string());
        files.erase(files.begin() + (&f - files.data()));
        return;
      }
      case 11:
        return move_to_other_disk(f);
      case 12:
        return new_file_at_freed_path(f);
      case 13:
        return folder_out_and_back(f);
      default:
        return toggle_agent();
    }
  }

  // A transcript moved to the project folder on the other file system, or from it to a folder here.
  void move_to_other_disk(ModelFile& f) {
    if (f.codex || !other_disk->mounted()) return;
    fs::path to;
    if (on_other_disk(f.path.parent_path())) {
      to = projects() / fresh("-work-p") / f.path.filename();
      fs::create_directories(to.parent_path());
    } else {
      to = other_disk->at() / f.path.filename();
    }
    move_path(f.path, to);
    log.push_back("move across file systems " + f.path.filename().string());
    f.path = to;
  }

  // The file renamed away, and a new one written at its path.
  void new_file_at_freed_path(ModelFile& f) {
    ModelFile fresh_file;
    fresh_file.codex = f.codex;
    fresh_file.path = f.path;
    fs::path to;
    if (f.codex) {
      fresh_file.session = f.session;
      f.session += std::to_string(next++);
      to = f.path.parent_path() / rollout_name(f.session);
    } else {
      fresh_file.session = fresh("s");
      to = f.path.parent_path() / (fresh("r") + ".jsonl");
    }
    fs::rename(f.path, to);
    log.push_back("rename " + f.path.filename().string() + " and write a new one in its place");
    f.path = to;
    if (fresh_file.codex) std::ofstream(fresh_file.path) << codex_meta(fresh_file.session);
    write_rows(fresh_file, 1 + pick(3));
    files.push_back(std::move(fresh_file));
  }

  // A project folder moved out of the watched folders and back, or removed and restored from a
  // backup, while the agent may run for longer than it waits for a removed file to turn up.
  void folder_out_and_back(const ModelFile& f) {
    const fs::path folder = f.path.parent_path();
    if (f.codex || on_other_disk(folder)) return;
    const fs::path outside = home / fresh("outside");
    const bool restore = pick(2) == 0;
    if (restore) {
      fs::copy(folder, outside, fs::copy_options::recursive);
      fs::remove_all(folder);
    } else {
      fs::rename(folder, outside);
    }
    if (agent) ::usleep(2600000);
    if (restore) {
      fs::copy(outside, folder, fs::copy_options::recursive);
    } else {
      fs::rename(outside, folder);
    }
    log.push_back(std::string(restore ? "restore folder " : "move folder out and back ") + folder.filename().string());
  }

  void start_agent() {
    // `watch` reads the files that appeared while it was stopped only after an earlier run; before,
    // the backfill of `start` reads them.
    auto state = tw::BackfillState::load(home / ".tidewright/state.json");
    const bool earlier_run = state && !state->topics.empty();
    const bool with_backfill = !earlier_run || pick(4) == 0;
    agent = Background::start(home.path(), {with_backfill ? "start" : "watch"});
    ASSERT_TRUE(agent->wait_for_output("for JSONL changes", 40)) << agent->out();
    log.push_back(with_backfill ? "start" : "watch");
  }

  // Waits until every row asked for arrived and a save has followed.
  void settle() {
    std::set<std::string> wanted;
    for (const auto& [r, e] : rows) {
      if (!e.optional) wanted.insert(r);
    }
    ASSERT_TRUE(wait_for_all(wanted, 60, "claude_conversations", "content_text")) << agent->out();
    ::usleep(2500000);
    for (auto& [r, e] : rows) e.settled = e.settled || wanted.count(r) != 0;
    log.push_back("settle");
  }

  // Waits until every row written so far has arrived, then, while an agent runs, long enough for a
  // second copy of any of them to arrive too (a run that ended has sent all it would), and checks that
  // each arrived once.
  void expect_each_row_once(const std::string& when) {
    std::set<std::string> wanted;
    for (const auto& [r, e] : rows) wanted.insert(r);
    ASSERT_TRUE(wait_for_all(wanted, 60, "claude_conversations", "content_text"))
        << when << (agent ? agent->out() : last_output);
    if (agent) ::usleep(2500000);
    const auto seen = arrived("claude_conversations", "content_text");
    for (const auto& r : wanted) EXPECT_EQ(seen.at(r), 1) << r << " " << when;
  }

  void watch() {
    agent = Background::start(home.path(), {"watch"});
    ASSERT_TRUE(agent->wait_for_output("for JSONL changes", 40)) << agent->out();
  }

  // Every mark the state keeps for `path` names the device its file system has now.
  void expect_marks_of_device(const fs::path& path) {
    auto state = tw::BackfillState::load(home / ".tidewright/state.json");
    ASSERT_TRUE(state);
    bool any = false;
    for (const auto& [topic, t] : state->topics) {
      if (auto m = t.file_marks.find(path.string()); m != t.file_marks.end()) {
        any = true;
        EXPECT_EQ(m->second.device, device_of(path)) << topic << " " << path;
      }
    }
    EXPECT_TRUE(any) << path;
  }

  void stop_agent() {
    ::kill(agent->pid, SIGINT);
    EXPECT_EQ(agent->wait(), 0) << agent->out();
    agent.reset();
  }

  void toggle_agent() {
    if (!agent) return start_agent();
    switch (pick(3)) {
      case 0:
        return settle();
      case 1: {
        ::kill(agent->pid, SIGINT);
        EXPECT_EQ(agent->wait(), 0) << agent->out();
        // A stop delivers and saves what was read.
        const auto seen = arrived("claude_conversations", "content_text");
        for (auto& [r, e] : rows) e.settled = e.settled || seen.count(r) != 0;
        log.push_back("stop");
        break;
      }
      default:
        ::kill(agent->pid, SIGKILL);
        agent->wait();
        for (auto& [r, e] : rows) e.kills += e.settled ? 0 : 1;
        log.push_back("kill");
        break;
    }
    agent.reset();
  }
};

// The moves users make, one by one: a Codex session archived while `watch` runs, one that gained turns
// while the agent was stopped and was archived before it started again, and a project folder renamed
// while stopped. Each row arrives once, and the state keeps no entry under an old path.
TEST_F(DeliveryModel, MovedSessionFilesSendOnlyWhatTheyGained) {
  ModelFile a{sessions() / rollout_name("0199a1b2-c3d4-7e5f-8a9b-00000000000a"), true, "a", {}};
  ModelFile b{sessions() / rollout_name("0199a1b2-c3d4-7e5f-8a9b-00000000000b"), true, "b", {}};
  fs::create_directories(sessions());
  fs::create_directories(archived());
  for (auto* f : {&a, &b}) {
    std::ofstream(f->path) << codex_meta(f->session);
    write_rows(*f, 4);
  }
  std::vector<ModelFile> transcripts;
  for (int i = 0; i < 3; ++i) {
    transcripts.push_back({projects() / "-work-app" / ("t" + std::to_string(i) + ".jsonl"), false, "t" + std::to_string(i), {}});
    fs::create_directories(transcripts.back().path.parent_path());
    write_rows(transcripts.back(), 2);
  }
  start_agent();  // with its backfill: no earlier run
  expect_each_row_once("after the backfill");

  move_path(b.path, archived() / b.path.filename());
  b.path = archived() / b.path.filename();
  write_rows(b, 1);
  expect_each_row_once("archived while watched");
  stop_agent();

  write_rows(a, 4);
  move_path(a.path, archived() / a.path.filename());
  fs::rename(projects() / "-work-app", projects() / "-work-app-renamed");
  watch();
  expect_each_row_once("grown and archived, folder renamed, while stopped");
  EXPECT_NE(agent->out().find("moved to"), std::string::npos) << agent->out();
  stop_agent();

  auto state = tw::BackfillState::load(home / ".tidewright/state.json");
  ASSERT_TRUE(state);
  for (const auto& [topic, t] : state->topics) {
    for (const auto& [key, offset] : t.file_offsets) EXPECT_TRUE(fs::exists(key)) << topic << " keeps " << key;
  }
  for (const auto& [key, resume] : state->codex_files) EXPECT_TRUE(fs::exists(key)) << key;
}

// Moves to another file system: a transcript moved while stopped to a project folder on another file
// system and grown (read on by `backfill`); a transcript and a Codex rollout moved while stopped, the
// rollout into archived_sessions on another file system (read on by `watch`); a 60 KB transcript moved
// while `watch` runs. Each row arrives once.
TEST_F(DeliveryModel, FilesMovedToAnotherFileSystemSendOnlyWhatTheyGained) {
  if (!other_disk->mounted() || !archive_disk->mounted()) GTEST_SKIP() << other_disk->why();
  ModelFile t{projects() / "-work-app" / "t.jsonl", false, "t", {}};
  fs::create_directories(t.path.parent_path());
  write_rows(t, 20);
  ASSERT_EQ(backfill(), 0) << last_output;
  expect_each_row_once("after the first backfill");
  move_path(t.path, other_disk->at() / t.path.filename());
  t.path = other_disk->at() / t.path.filename();
  write_rows(t, 2);
  ASSERT_EQ(run({"backfill"}), 0) << last_output;
  expect_each_row_once("moved to another file system and grown while stopped");
  EXPECT_NE(last_output.find("moved to"), std::string::npos) << last_output;

  ModelFile r{sessions() / rollout_name("0199a1b2-c3d4-7e5f-8a9b-00000000000c"), true,
              "0199a1b2-c3d4-7e5f-8a9b-00000000000c", {}};
  fs::create_directories(sessions());
  std::ofstream(r.path) << codex_meta(r.session);
  write_rows(r, 4);
  ModelFile u{projects() / "-work-app" / "u.jsonl", false, "u", {}};
  write_rows(u, 5);
  ASSERT_EQ(run({"backfill"}), 0) << last_output;
  expect_each_row_once("after the second backfill");
  move_path(r.path, archived() / r.path.filename());
  r.path = archived() / r.path.filename();
  write_rows(r, 1);
  move_path(u.path, other_disk->at() / u.path.filename());
  u.path = other_disk->at() / u.path.filename();
  write_rows(u, 1);
  watch();
  expect_each_row_once("moved to other file systems and grown while stopped, then watched");

  ModelFile big{projects() / "-work-app" / "big.jsonl", false, "big", {}};
  write_rows(big, 250);
  expect_each_row_once("written while watched");
  move_path(big.path, other_disk->at() / big.path.filename());
  big.path = other_disk->at() / big.path.filename();
  ::usleep(300000);
  write_rows(big, 1);
  expect_each_row_once("moved to another file system while watched");
  stop_agent();
}

// The same files under another device number, as after a file system is mounted again, restored or
// copied to a new disk: a copy of a project folder and of Codex's sessions on new file systems at
// their old paths (other inodes too), read on by `backfill` and then by `watch`. Each row arrives
// once, and the state's marks name the new device.
TEST_F(DeliveryModel, ACopyOnANewDiskAtTheSamePathSendsOnlyWhatItGained) {
  const fs::path folder = projects() / "-work-new-disk";
  const fs::path codex_sessions = home / ".codex/sessions";
  Tmpfs disk(folder);
  Tmpfs codex_disk(codex_sessions);
  if (!disk.mounted() || !codex_disk.mounted()) GTEST_SKIP() << disk.why();
  ModelFile t{folder / "t.jsonl", false, "t", {}};
  write_rows(t, 20);
  ModelFile r{sessions() / rollout_name("0199a1b2-c3d4-7e5f-8a9b-00000000000d"), true,
              "0199a1b2-c3d4-7e5f-8a9b-00000000000d", {}};
  fs::create_directories(sessions());
  std::ofstream(r.path) << codex_meta(r.session);
  write_rows(r, 5);
  ASSERT_EQ(backfill(), 0) << last_output;
  expect_each_row_once("after the first backfill");

  const auto devices = std::make_pair(device_of(t.path), device_of(r.path));
  const fs::path backup = home / "backup";
  fs::create_directories(backup);
  fs::copy(folder, backup / "folder", fs::copy_options::recursive);
  fs::copy(codex_sessions, backup / "sessions", fs::copy_options::recursive);
  // The new disks are mounted over the old ones, which keep their device numbers meanwhile.
  Tmpfs new_disk(folder);
  Tmpfs new_codex_disk(codex_sessions);
  ASSERT_TRUE(new_disk.mounted() && new_codex_disk.mounted());
  fs::copy(backup / "folder", folder, fs::copy_options::recursive);
  fs::copy(backup / "sessions", codex_sessions, fs::copy_options::recursive);
  ASSERT_NE(device_of(t.path), devices.first);
  ASSERT_NE(device_of(r.path), devices.second);
  write_rows(t, 2);
  write_rows(r, 1);
  ASSERT_EQ(run({"backfill"}), 0) << last_output;
  expect_each_row_once("copied to a new disk and grown while stopped, then backfilled");
  expect_marks_of_device(t.path);
  expect_marks_of_device(r.path);

  write_rows(t, 1);
  write_rows(r, 1);
  watch();
  expect_each_row_once("grown while stopped, then watched");
  stop_agent();
}

// An ext4 file system mounted again through another loop device: the same inodes and bytes under
// another device number. Read on by `backfill`, then by `watch`; each row arrives once.
TEST_F(DeliveryModel, AFileSystemMountedAgainUnderAnotherDeviceSendsOnlyWhatItGained) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  const fs::path folder = projects() / "-work-disk";
  LoopDisk disk(home / "disk.img", folder);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  ModelFile t{folder / "t.jsonl", false, "t", {}};
  write_rows(t, 20);
  ASSERT_EQ(backfill(), 0) << last_output;
  expect_each_row_once("after the first backfill");
  const auto device = device_of(t.path);
  ASSERT_TRUE(disk.remount_through_another_device()) << disk.why();
  ASSERT_NE(device_of(t.path), device);
  write_rows(t, 2);
  ASSERT_EQ(run({"backfill"}), 0) << last_output;
  expect_each_row_once("mounted again and grown while stopped, then backfilled");
  expect_marks_of_device(t.path);
  write_rows(t, 1);
  watch();
  expect_each_row_once("grown while stopped, then watched");
  stop_agent();
}

// A new file at the path a file was renamed away from while the agent was stopped is read whole, and
// the renamed file only for what it gained; a project folder moved out of the watched folders and
// back, or removed and restored from a backup, after longer than the watcher waits for a removed file
// to turn up, goes on where it was. Each row arrives once.
TEST_F(DeliveryModel, NewFilesAtFreedPathsAndFoldersThatComeBackAreReadOnce) {
  ModelFile a{projects() / "-work-app" / "a.jsonl", false, "a", {}};
  fs::create_directories(a.path.parent_path());
  write_rows(a, 6);
  const std::string session = "0199a1b2-c3d4-7e5f-8a9b-00000000000e";
  ModelFile r{sessions() / rollout_name(session), true, session, {}};
  fs::create_directories(sessions());
  std::ofstream(r.path) << codex_meta(r.session);
  write_rows(r, 3);
  ASSERT_EQ(backfill(), 0) << last_output;
  expect_each_row_once("after the backfill");

  ModelFile b{a.path.parent_path() / "b.jsonl", false, "a", a.rows};
  fs::rename(a.path, b.path);
  write_rows(b, 2);
  a.rows.clear();
  a.session = "a2";
  write_rows(a, 5);
  ModelFile r2{sessions() / rollout_name(session + "2"), true, session + "2", r.rows};
  fs::rename(r.path, r2.path);
  write_rows(r2, 1);
  std::ofstream(r.path) << codex_meta(r.session);
  write_rows(r, 2);
  watch();
  expect_each_row_once("renamed while stopped, new files at their old paths");

  const fs::path folder = a.path.parent_path();
  const fs::path outside = home / "outside";
  fs::rename(folder, outside);
  ::usleep(2600000);
  fs::rename(outside, folder);
  write_rows(a, 1);
  expect_each_row_once("folder moved out and back");

  fs::copy(folder, outside, fs::copy_options::recursive);
  fs::remove_all(folder);
  ::usleep(2600000);
  fs::copy(outside, folder, fs::copy_options::recursive);
  write_rows(b, 1);
  expect_each_row_once("folder removed and restored from a backup");

  const fs::path away = home / "away";
  fs::rename(folder, away);
  ::usleep(2600000);
  const fs::path renamed = folder.parent_path() / "-work-app-renamed";
  fs::rename(away, renamed);
  a.path = renamed / a.path.filename();
  b.path = renamed / b.path.filename();
  write_rows(a, 1);
  write_rows(b, 1);
  expect_each_row_once("folder moved out and back under another name");
  stop_agent();
}

TEST_F(DeliveryModel, EveryLineArrivesOnceThroughMovesRewritesDeletesStopsAndKills) {
  if (const char* seed = std::getenv("TW_DELIVERY_MODEL_SEED")) random.seed(std::strtoul(seed, nullptr, 10));
  for (int i = 0; i < 28; ++i) {
    step();
    if (HasFatalFailure()) break;
    ::usleep(agent ? 150000 : 20000);
  }
  if (!agent) start_agent();
  settle();
  stop_agent();

  std::string steps;
  for (const auto& s : log) steps += s + "; ";
  const auto seen = arrived("claude_conversations", "content_text");
  int repeated = 0;
  for (const auto& [r, e] : rows) {
    const int count = seen.count(r) ? seen.at(r) : 0;
    const int most = 1 + e.kills;
    const int least = e.optional ? 0 : 1;
    EXPECT_TRUE(count >= least && count <= most) << r << " arrived " << count << " times; steps: " << steps;
    repeated += std::max(0, count - 1);
  }
  for (const auto& [r, count] : seen) EXPECT_TRUE(rows.count(r)) << "unknown row " << r;

  // The state keeps only files that are on disk.
  auto state = tw::BackfillState::load(home / ".tidewright/state.json");
  ASSERT_TRUE(state);
  std::size_t entries = 0;
  for (const auto& [topic, t] : state->topics) {
    for (const auto& [key, offset] : t.file_offsets) {
      EXPECT_TRUE(fs::exists(key)) << topic << " keeps " << key << "; steps: " << steps;
      ++entries;
    }
  }
  if (HasFailure() || std::getenv("TW_DELIVERY_MODEL_LOG")) {
    std::cout << "the agents' log:\n" << plat::read_file(home / ".tidewright/logs/tidewright.log").value_or("") << std::endl;
  }
  std::cout << "[figures] delivery model: " << log.size() << " steps, " << files.size() << " files, rows "
            << rows.size() << ", repeated after kills " << repeated << ", state entries " << entries << std::endl
            << "steps: " << steps << std::endl;
}

}  // namespace
