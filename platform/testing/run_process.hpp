/*
 * Starts a child with posix_spawn, its three standard streams tied to pipes, and serves them from
 * one poll loop until both output streams have ended; only then is the child waited for. The
 * child's environment is a merged copy, so the caller's own stays as it was. A failure to make the
 * pipes or to start the program shows only as status -1 with empty output.
 */
#pragma once
// Test support: runs a program with arguments, environment changes and standard input, and returns
// its exit status and what it wrote.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace plat::testing {

struct ProcessResult {
  // Stays -1 when nothing was run. An exit with 3 gives 3; a child ended by SIGTERM (15) gives
  // 143.
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string input;
  // Variables to set (value) or remove (nullopt); the rest of the environment is inherited.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;
};

inline ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                                 const ProcessOptions& options = {}) {
  // Going through a map leaves each name once, so a changed variable replaces the inherited one
  // instead of standing beside it.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These pointers lead into env_strings, which must be complete by now and outlive the spawn:
  // adding a string later could move the others.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec leaves the child only the copies made by dup2. If it also inherited the write
  // end of its own input, it would never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Changes the folder in the child only.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ProcessResult result;
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  std::size_t written = 0;
  bool in_open = true;
  if (options.input.empty()) {
    ::close(in[1]);
    in_open = false;
  }
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  bool out_open = true, err_open = true;
  char buf[65536];
  // The outputs alone decide the end; unwritten input does not keep the loop going.
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    // Input is fed between reads: writing it all first could block for ever once the child, too,
    // waits on a full output pipe.
    if (in_open) fds[n++] = {in[1], POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in[1]) {
        const ssize_t w = ::write(in[1], options.input.data() + written, options.input.size() - written);
        // A pipe may take only part of the data, so the next write goes on from here.
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == options.input.size()) {
          ::close(in[1]);
          in_open = false;
        }
        continue;
      }
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      // Zero is end of file; a hang-up also wakes poll and leads here.
      if (r <= 0) {
        if (fds[i].fd == out[0]) out_open = false;
        else err_open = false;
      } else {
        (fds[i].fd == out[0] ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      }
    }
  }
  if (in_open) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace plat::testing
