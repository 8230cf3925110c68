// A model of what a user's assistants do to their session files while the agent runs, stops, is
// killed and starts again: random appends, renames, Codex sessions moved into archived_sessions,
// project folders renamed, files rewritten and deleted. Every line written arrives at the counting
// server once; once more for each kill while it may have been in flight; a line that was
// rewritten or deleted before any agent could read it at most once. The state then tracks only files
// that are on disk.

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>

#include "tidewright/src/app/tests/delivery_fixture.hpp"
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

  void SetUp() override {
    Delivery::SetUp();
    // Codex is installed: the agent follows its folder only when it is there as the agent starts.
    fs::create_directories(home / ".codex");
  }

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
    switch (pick(11)) {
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
        const fs::path to = f.codex ? folder / rollout_name(f.session + "1") : folder / (fresh("r") + ".jsonl");
        if (f.codex) f.session += "1";
        fs::rename(f.path, to);
        log.push_back("rename " + f.path.filename().string() + " -> " + to.filename().string());
        f.path = to;
        return;
      }
      case 5: {  // a Codex session archived, or a project folder renamed
        if (f.codex) {
          if (f.path.parent_path() == archived()) return;
          fs::create_directories(archived());
          const fs::path to = archived() / f.path.filename();
          fs::rename(f.path, to);
          log.push_back("archive " + f.path.filename().string());
          f.path = to;
          return;
        }
        const fs::path from = f.path.parent_path();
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
      default:
        return toggle_agent();
    }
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
  const auto all_arrived_once = [&](const std::string& when) {
    std::set<std::string> wanted;
    for (const auto& [r, e] : rows) wanted.insert(r);
    ASSERT_TRUE(wait_for_all(wanted, 60, "claude_conversations", "content_text")) << when;
    ::usleep(2500000);  // anything sent twice would have arrived by now
    const auto seen = arrived("claude_conversations", "content_text");
    for (const auto& r : wanted) EXPECT_EQ(seen.at(r), 1) << r << " " << when;
  };
  start_agent();  // with its backfill: no earlier run
  all_arrived_once("after the backfill");

  fs::rename(b.path, archived() / b.path.filename());
  b.path = archived() / b.path.filename();
  write_rows(b, 1);
  all_arrived_once("archived while watched");
  stop_agent();

  write_rows(a, 4);
  fs::rename(a.path, archived() / a.path.filename());
  fs::rename(projects() / "-work-app", projects() / "-work-app-renamed");
  agent = Background::start(home.path(), {"watch"});
  ASSERT_TRUE(agent->wait_for_output("for JSONL changes", 40)) << agent->out();
  all_arrived_once("grown and archived, folder renamed, while stopped");
  EXPECT_NE(agent->out().find("moved to"), std::string::npos) << agent->out();
  stop_agent();

  auto state = tw::BackfillState::load(home / ".tidewright/state.json");
  ASSERT_TRUE(state);
  for (const auto& [topic, t] : state->topics) {
    for (const auto& [key, offset] : t.file_offsets) EXPECT_TRUE(fs::exists(key)) << topic << " keeps " << key;
  }
  for (const auto& [key, resume] : state->codex_files) EXPECT_TRUE(fs::exists(key)) << key;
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
  ::kill(agent->pid, SIGINT);
  EXPECT_EQ(agent->wait(), 0) << agent->out();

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
  std::cout << "[figures] delivery model: " << log.size() << " steps, " << files.size() << " files, rows "
            << rows.size() << ", repeated after kills " << repeated << ", state entries " << entries << std::endl
            << "steps: " << steps << std::endl;
}

}  // namespace
