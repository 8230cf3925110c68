// The S3 runtime: tasks run on workers, a throwing task is an internal fault, a failed creation is
// kept for the life of the process.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/s3/s3_runtime.hpp"

namespace plat::s3 {
namespace {

TEST(S3Runtime, RunsTasksOnWorkersAndRaisesPanics) {
  auto rt = S3Runtime::create(2);
  ASSERT_TRUE(rt);
  EXPECT_EQ((*rt)->worker_count(), 2u);
  const auto caller = std::this_thread::get_id();
  EXPECT_NE((*rt)->run_task([] { return std::this_thread::get_id(); }), caller);
  EXPECT_EQ((*rt)->run_task([] { return 41 + 1; }), 42);
  try {
    (*rt)->run_task([]() -> int { throw std::runtime_error("boom"); });
    FAIL() << "no panic";
  } catch (const TaskPanic& e) {
    EXPECT_STREQ(e.what(), "S3 worker task panicked: boom");
  }
  // The worker survives a panicked task.
  EXPECT_EQ((*rt)->run_task([] { return 7; }), 7);
}

// In a child process: the override makes creation fail; every later call returns the same text.
TEST(S3Runtime, FailedCreationIsKeptForTheProcess) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv(kWorkerCountVariable, "zero", 1);
    const auto& first = process_runtime();
    ::setenv(kWorkerCountVariable, "2", 1);
    const auto& second = process_runtime();
    const std::string expected =
        "could not create the asynchronous runtime for S3: VESPERLINE_S3_WORKERS must be a whole number from 1 "
        "to 1024, got \"zero\"";
    const bool ok = !first && !second && first.error().message() == expected && &first == &second &&
                    second.error().message() == expected;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace plat::s3
