/*
 * Starts child processes with redirected standard streams and cleans up after them. A run to
 * completion goes through spawn(), then one poll loop that feeds the input and collects both
 * outputs, and last a wait that yields the exit status and peak memory. The long-lived app uses
 * the same spawn(), but its constructor returns after the first line of output and its destructor
 * stops and reaps it. Pipe ends are created close-on-exec, so a child gets just the ends that
 * spawn() copies onto its standard descriptors.
 */
#include "test_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace agent_memory::testing {

namespace {

std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    // The "=" is part of the comparison, so overriding PATH does not drop an inherited PATH_EXTRA.
    for (const auto& [name, value] : overrides) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

// The pointers refer into the given strings, so these must outlive the result and stay unchanged
// while it is used. The closing null is the end mark that the spawn call expects of both argument
// and environment lists.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int in_fd, int out_fd, int err_fd,
            const std::vector<int>& close_fds) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A descriptor made by dup2 does not inherit close-on-exec, which is why the copies on 0, 1 and
  // 2 survive the exec while the originals from pipe2 vanish.
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  for (int fd : close_fds) posix_spawn_file_actions_addclose(&actions, fd);
  auto argp = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = -1;
  // The error number comes back as the return value, so the message is built from rc and not from
  // errno.
  const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Follows the shell's convention for signals: a child killed by SIGKILL, signal 9, gives 137.
int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exit_code(status);
}

// The program's arguments behind a shell that first lowers its address-space limit; the variables set
// for the program reach it through `env`, so that the shell itself runs without them.
std::vector<std::string> limited(const std::vector<std::string>& argv,
                                 const std::vector<std::pair<std::string, std::string>>& env, long address_space_kib) {
  // The word "sh" fills $0, so "$@" starts at /usr/bin/env. Both the shell and env replace
  // themselves by exec, so the pid returned by spawn() ends up being the program's own and a kill
  // at the deadline reaches it. The limit is kept across exec.
  std::vector<std::string> out{"/bin/sh", "-c", "ulimit -v " + std::to_string(address_space_kib) + " && exec \"$@\"",
                               "sh", "/usr/bin/env"};
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (options.close_stdout) {
    // Closed before the program starts, so that its first write finds no reader, however fast it is.
    close(out[0]);
    // With -1 the loop below neither polls this stream nor waits for its end.
    out[0] = -1;
  }
  int stdin_fd = in[0];
  if (!options.input_file.empty()) {
    stdin_fd = open(options.input_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (stdin_fd < 0) throw std::runtime_error("cannot open " + options.input_file);
  }
  const bool limit = options.address_space_kib > 0;
  const pid_t pid = limit ? spawn(limited(argv, options.env, options.address_space_kib), merged_environment({}),
                                  stdin_fd, out[1], err[1], {})
                          : spawn(argv, merged_environment(options.env), stdin_fd, out[1], err[1], {});
  if (stdin_fd != in[0]) close(stdin_fd);
  close(in[0]);
  // The parent has to drop its copies of the write ends; while one stays open, reading the outputs
  // would never reach end of file and the loop would not finish.
  close(out[1]);
  close(err[1]);
  ProgramRun run;
  std::size_t written = 0;
  int in_fd = in[1];
  // Closing the write end right away lets a child that reads its standard input see end of file
  // instead of waiting.
  if (options.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  // Without this, writing to a child that has closed its input would kill the test process.
  // Ignored, the signal turns into a failed write, which the loop handles by closing the input.
  // The setting is process-wide and stays in force afterwards.
  signal(SIGPIPE, SIG_IGN);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.deadline_seconds);
  while (out[0] >= 0 || err[0] >= 0 || in_fd >= 0) {
    int wait_ms = -1;
    if (options.deadline_seconds > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 && !run.timed_out) {
        run.timed_out = true;
        kill(pid, SIGKILL);
      }
      // Before the deadline poll sleeps at most for the time left, for example 1500 ms when 500 ms
      // of 2 seconds have passed. After the kill it waits without a limit for the streams to end,
      // so output already in the pipes is still collected.
      wait_ms = run.timed_out ? -1 : static_cast<int>(left.count());
    }
    // poll skips entries with a negative descriptor, so a finished stream keeps its slot and the
    // indexes 0, 1 and 2 stay valid.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      int& fd = k == 0 ? out[0] : err[0];
      // A hang-up can be reported without readable data; the read then returns 0, and that closes
      // the stream and lets the loop end.
      if (fd >= 0 && (fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[65536];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
          (k == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
        } else {
          close(fd);
          fd = -1;
        }
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write(in_fd, options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n <= 0 || written == options.input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  int status = 0;
  rusage usage{};
  // wait4 also delivers the resource usage of this one child, from which the peak memory is taken.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.status = exit_code(status);
  run.max_rss_kib = usage.ru_maxrss;
  return run;
}

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string that is
  // afterwards the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "agent-memory-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

FakeApp::FakeApp(const std::filesystem::path& data_dir, std::vector<std::string> extra_args) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv{NODE_EXECUTABLE, FAKE_APP_SCRIPT, data_dir.string()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  pid_ = spawn(argv, merged_environment({}), in[0], out[1], 2, {});
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  std::string line;
  char c;
  // Reads byte by byte so as to stop right at the first line break. The 10 seconds apply to each
  // wait for a byte, not to the whole line.
  pollfd pfd{out[0], POLLIN, 0};
  while (poll(&pfd, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  // A first line of "ready 8123" sets the port to 8123. Any other text, a timeout or an early end
  // leaves it at 0, which ready() reports as not started.
  if (line.rfind("ready ", 0) == 0) port_ = std::atoi(line.c_str() + 6);
}

FakeApp::~FakeApp() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaps the app, so it has ended before the destructor returns and the caller can remove its
    // data directory.
    wait_status(pid_);
  }
}

}  // namespace agent_memory::testing
