/*
 * Forks and executes the program under test, then lets the test follow it through its output
 * files. `start` returns without waiting for the program to be ready, so a test polls with
 * `wait_for_output` first and collects the exit status with `wait` at the end. There is no
 * destructor, so a child that is not waited for outlives its object.
 */
#pragma once
// Test support: a tidewright process left running with HOME at a fixture directory, its output
// gathered in files.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/files.hpp"

struct Background {
  pid_t pid = -1;
  std::filesystem::path out_file, err_file;

  static Background start(const std::filesystem::path& home, const std::vector<std::string>& args) {
    // Counts the starts in this test process, so a second program in the same home writes to
    // bg2.out and leaves bg1.out alone.
    static int started = 0;
    ++started;
    Background b;
    b.out_file = home / ("bg" + std::to_string(started) + ".out");
    b.err_file = home / ("bg" + std::to_string(started) + ".err");
    b.pid = ::fork();
    if (b.pid == 0) {
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("NO_COLOR", "1", 1);
      ::setenv("USER", "tester", 1);
      // Runs in the child alone; the executed program inherits the redirected descriptors.
      FILE* o = std::freopen(b.out_file.c_str(), "w", stdout);
      FILE* e = std::freopen(b.err_file.c_str(), "w", stderr);
      (void)o;
      (void)e;
      std::vector<char*> argv{const_cast<char*>(TIDEWRIGHT_BIN)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(TIDEWRIGHT_BIN, argv.data());
      ::_exit(127);
    }
    return b;
  }
  std::string out() const { return plat::read_file(out_file).value_or(""); }
  bool wait_for_output(const std::string& text, int seconds = 20) const {
    // Twenty polls of 50 ms make a second, so the default allows 400.
    for (int i = 0; i < seconds * 20; ++i) {
      if (out().find(text) != std::string::npos) return true;
      ::usleep(50000);
    }
    return false;
  }
  // The exit status, waiting at most 40 seconds (then the process is killed and -1 returned).
  int wait() const {
    int status = 0;
    for (int i = 0; i < 40 * 20; ++i) {
      // A child ended by a signal gives 128 plus its number, for example 143 for SIGTERM.
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      ::usleep(50000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
};
