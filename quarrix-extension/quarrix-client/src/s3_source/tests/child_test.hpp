#pragma once
// Test support: one disabled test of this test binary run in a fresh process, for settings read once
// per process.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace quarrix::client::testing {

// Runs the test `filter` (a disabled one) of this binary, named `program`, in a child process with
// the environment variables `env` set, and expects it to pass.
inline void expect_child_test_passes(const char* program, const char* filter,
                                     const std::vector<std::pair<std::string, std::string>>& env) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    const std::string filter_arg = std::string("--gtest_filter=") + filter;
    const char* argv[] = {program, filter_arg.c_str(), "--gtest_also_run_disabled_tests", nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace quarrix::client::testing
