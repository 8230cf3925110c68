// The real Claude Code CLI (tests/peers) runs one prompt against a scripted model server of ours with
// the hooks installed in a temporary home, every other network route refused. Its settings must be
// accepted, its hook calls must reach the recorder, and replayed through the receiver they must give
// records that carry the project path and the tool result.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/hooks/claude_version.hpp"
#include "tidewright/src/hooks/installer.hpp"
#include "tidewright/src/hooks/tests/recorded_calls.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path claude_binary() {
  const fs::path modules = fs::path(PEERS_DIR) / "node_modules";
  for (const fs::path& candidate : {modules / "@anthropic-ai" / "claude-code-linux-x64" / "claude",
                                   modules / "@anthropic-ai" / "claude-code" / "bin" / "claude.exe"}) {
    if (::access(candidate.c_str(), X_OK) == 0 && fs::file_size(candidate) > 1024 * 1024) return candidate;
  }
  return {};
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A child in a process group of its own, killed with everything it started when the object goes.
class Child {
 public:
  ~Child() { stop(); }

  // Standard input from a pipe kept open (when `keep_stdin`) or /dev/null; output into the files.
  bool start(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& cwd, const fs::path& out,
             const fs::path& err, bool keep_stdin, int* stdout_pipe = nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    int in[2] = {-1, -1};
    int piped[2] = {-1, -1};
    if (keep_stdin && ::pipe2(in, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (stdout_pipe != nullptr && ::pipe2(piped, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, piped[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    auto args = c_strings(argv);
    auto envp = c_strings(env);
    const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (in[0] >= 0) ::close(in[0]);
    stdin_fd_ = in[1];
    if (piped[1] >= 0) ::close(piped[1]);
    if (stdout_pipe != nullptr) *stdout_pipe = piped[0];
    if (rc != 0) pid_ = -1;
    group_ = pid_;
    return rc == 0;
  }

  // The exit status, or none when it did not end within `wait` (it is then killed).
  std::optional<int> wait_for(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (pid_ > 0) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(50ms);
    }
    stop();
    return std::nullopt;
  }

  // Kills the child and whatever it left behind in its group.
  void stop() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
    if (group_ > 0) ::kill(-group_, SIGKILL);
    group_ = -1;
    if (pid_ <= 0) return;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  pid_t group_ = -1;
  int stdin_fd_ = -1;
};

// The first line from `fd`, waiting at most `wait`.
std::string first_line(int fd, std::chrono::milliseconds wait) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

std::string file_text(const fs::path& p) { return plat::read_file(p).value_or(""); }

// One `claude -p` run in a temporary home, with the hooks installed for the recorder's port.
class ClaudeCli : public ::testing::Test {
 protected:
  plat::testing::TempDir root;
  fs::path claude = claude_binary();
  fs::path home = root / "home";
  fs::path project = root / "project";
  fs::path settings = home / ".claude" / "settings.json";
  fs::path calls = root / "calls.jsonl";
  Child server;
  int model_port = 0;
  int hook_port = 0;
  std::optional<int> status;

  void SetUp() override {
    if (claude.empty()) GTEST_SKIP() << "the Claude Code CLI is not installed in tests/peers (run scripts/setup)";
    fs::create_directories(home);
    fs::create_directories(project);
    fs::create_directories(root / "tmp");
  }

  // Starts the scripted model and the hook recorder ("answer" or "stall"), installs the hooks as
  // `tidewright install` does, and runs the CLI, waiting at most `wait`.
  void run(const std::string& hooks_mode, std::chrono::milliseconds wait) {
    int server_out = -1;
    ASSERT_TRUE(server.start({NODE_BIN, std::string(PEERS_DIR) + "/claude-code/model_server.js", calls.string(), hooks_mode},
                             {"PATH=/usr/bin:/bin"}, {}, {}, root / "server.err", true, &server_out));
    const std::string ready = first_line(server_out, 20s);
    ::close(server_out);
    std::istringstream words(ready);
    std::string word;
    words >> word >> model_port >> hook_port;
    ASSERT_EQ(word, "LISTENING") << ready << file_text(root / "server.err");
    ASSERT_GT(hook_port, 0);

    // The user's own settings, then our hooks, after the version check the install command makes.
    plat::testing::ScopedEnv path_env("PATH", claude.parent_path().string() + ":/usr/bin:/bin");
    plat::testing::ScopedEnv home_env("HOME", home.string());
    const auto version = claude_version_on_path(30s);
    ASSERT_TRUE(version);
    ASSERT_TRUE(check_http_hook_support(version)) << version_text(version->version);
    fs::create_directories(settings.parent_path());
    ASSERT_TRUE(plat::write_file(settings, R"j({"permissions": {"allow": ["Bash(echo hook-check)"]}})j"));
    ASSERT_TRUE(write_hook_entries(static_cast<std::uint16_t>(hook_port), settings));

    // Only the two loopback servers can be reached: every other route goes to a closed port.
    const std::string refused = "http://127.0.0.1:9";
    Child cli;
    ASSERT_TRUE(cli.start({claude.string(), "-p", "Run the check", "--dangerously-skip-permissions"},
                          {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "TMPDIR=" + (root / "tmp").string(),
                           "LANG=C.UTF-8", "TERM=dumb", "ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(model_port),
                           "ANTHROPIC_API_KEY=sk-test-not-a-key", "IS_SANDBOX=1", "DISABLE_TELEMETRY=1",
                           "DISABLE_ERROR_REPORTING=1", "DISABLE_AUTOUPDATER=1",
                           "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "HTTP_PROXY=" + refused,
                           "HTTPS_PROXY=" + refused, "http_proxy=" + refused, "https_proxy=" + refused,
                           "NO_PROXY=127.0.0.1,localhost", "no_proxy=127.0.0.1,localhost"},
                          project, root / "cli.out", root / "cli.err", false));
    status = cli.wait_for(wait);
    server.stop();
  }

  std::string output() { return file_text(root / "cli.out") + file_text(root / "cli.err"); }
};

TEST_F(ClaudeCli, InstalledHooksReachTheReceiverWithProjectAndToolResult) {
  run("answer", 120s);
  ASSERT_TRUE(status) << "the CLI did not end in time\n" << output();
  EXPECT_EQ(*status, 0) << output();
  EXPECT_NE(file_text(root / "cli.out").find("The check printed its marker."), std::string::npos) << output();

  // The settings were accepted: the hooks were called.
  const auto recorded = testing::read_recorded_calls(file_text(calls));
  const auto names = testing::event_names(recorded);
  for (const char* expected : {"UserPromptSubmit", "PostToolUse", "Stop", "SessionEnd"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }

  const auto replay = testing::replay_calls(recorded, static_cast<std::uint16_t>(hook_port));
  for (int s : replay.statuses) EXPECT_EQ(s, 200);
  const std::string project_path = fs::canonical(project).string();
  bool saw_tool = false;
  for (const auto& record : replay.records) {
    if (const auto* t = record.get_if<SessionRecord::ToolCall>()) {
      saw_tool = true;
      EXPECT_EQ(t->tool_name, "Bash");
      EXPECT_EQ(t->tool_input_command, "echo hook-check");
      EXPECT_NE(t->tool_result_content.value_or("").find("hook-check"), std::string::npos);
      EXPECT_EQ(t->project_path, project_path);
    } else if (const auto* c = record.get_if<SessionRecord::Conversation>()) {
      EXPECT_EQ(c->project_path, project_path);
      EXPECT_EQ(c->content_text, "The check printed its marker.");
    } else if (const auto* s = record.get_if<SessionRecord::Session>()) {
      EXPECT_EQ(s->project_path, project_path);
    }
  }
  EXPECT_TRUE(saw_tool);
  // The user's own setting is still there.
  EXPECT_NE(file_text(settings).find("Bash(echo hook-check)"), std::string::npos);
}

// A receiver that takes calls and never answers holds each hook only for its timeout: the run still
// ends, where the former timeout of 1000 seconds held it for many minutes.
TEST_F(ClaudeCli, AStuckReceiverDoesNotHoldTheClient) {
  run("stall", 100s);
  ASSERT_TRUE(status) << "the CLI was held by the stuck receiver\n" << output();
  EXPECT_NE(file_text(root / "cli.out").find("The check printed its marker."), std::string::npos) << output();
  EXPECT_FALSE(testing::read_recorded_calls(file_text(calls)).empty());
}

}  // namespace
}  // namespace tw
