#pragma once
// Child processes for the tests: run a program to its end with given input and environment, or keep
// the fake desktop app running for the length of a test.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace agent_memory::testing {

struct ProgramRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timed_out = false;  // killed at the deadline
  long max_rss_kib = 0;    // the child's peak resident memory
};

struct RunOptions {
  std::vector<std::pair<std::string, std::string>> env;  // added to / replacing the inherited ones
  std::string input;
  std::string input_file;     // standard input read from this file instead of `input`
  bool close_stdout = false;  // the child's standard output is a closed pipe
  int deadline_seconds = 0;   // when set, the child is killed once it runs this long
  long address_space_kib = 0; // when set, the child runs under `ulimit -v` of this many KiB
};

ProgramRun run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// A private temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The node stand-in for the desktop app, listening until destroyed.
class FakeApp {
 public:
  explicit FakeApp(const std::filesystem::path& data_dir, std::vector<std::string> extra_args = {});
  ~FakeApp();
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;
  bool ready() const { return port_ != 0; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

}  // namespace agent_memory::testing
