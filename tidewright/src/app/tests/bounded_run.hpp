#pragma once
// Test support: runs a piece of work in a child process under a cap on its address space (as
// `ulimit -v` sets it) and a time limit, and gives back what it wrote, its exit status and how long it
// took. A child still running at the limit is killed and counted as timed out.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tw::testing {

struct BoundedOutcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
  bool timed_out = false;
};

// The address space this process uses now, in bytes.
inline std::size_t own_address_space() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Forks; the child caps its address space at `address_space` bytes, sends its standard output and
// error to pipes, runs `child_main` and exits with its result.
inline BoundedOutcome run_bounded(const std::function<int()>& child_main, std::size_t address_space,
                                  std::chrono::milliseconds time_limit) {
  BoundedOutcome outcome;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return outcome;
  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit cap{address_space, address_space};
    ::setrlimit(RLIMIT_AS, &cap);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    const int rc = child_main();
    std::fflush(nullptr);
    ::_exit(rc);
  }
  ::close(out[1]);
  ::close(err[1]);
  const auto deadline = start + time_limit;
  bool out_open = true, err_open = true;
  char buf[65536];
  while ((out_open || err_open) && !outcome.timed_out) {
    pollfd fds[2];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(fds, n, static_cast<int>(left.count())) == 0) {
      outcome.timed_out = true;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      std::string& into = fds[i].fd == out[0] ? outcome.out : outcome.err;
      if (r <= 0) {
        (fds[i].fd == out[0] ? out_open : err_open) = false;
      } else if (into.size() < (std::size_t{64} << 20)) {
        into.append(buf, static_cast<std::size_t>(r));
      }
    }
  }
  int status = 0;
  while (!outcome.timed_out && ::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome.timed_out = true;
      break;
    }
    ::usleep(10'000);
  }
  if (outcome.timed_out) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(out[0]);
  ::close(err[0]);
  outcome.elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// Runs `program` with `args`, the environment given (and nothing else) and the file `input` (or
// nothing) as standard input, in `cwd`, under the caps of `run_bounded`.
inline BoundedOutcome run_program_bounded(const std::string& program, const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env, const std::string& cwd,
                                          std::size_t address_space, std::chrono::milliseconds time_limit,
                                          const std::string& input = "/dev/null") {
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  return run_bounded(
      [&] {
        std::vector<char*> argv, envp;
        for (auto& s : argv_strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        const int in = ::open(input.c_str(), O_RDONLY);
        ::dup2(in, 0);
        if (::chdir(cwd.c_str()) != 0) return 126;
        ::execve(program.c_str(), argv.data(), envp.data());
        return 127;
      },
      address_space, time_limit);
}

}  // namespace tw::testing
