#pragma once
// Runs an outside program found by its bare name on PATH, waits for it and keeps what it wrote to
// standard error. The program ends with the process that started it: it is killed when this process
// ends, however it ends (a signal, kill -9), so it never goes on working on its own.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.hpp"

namespace tw {

struct ProgramOutcome {
  int exit_status = -1;  // the exit status, or 128 + the signal that ended it
  std::string standard_error;
};

struct ProgramOptions {
  std::optional<std::filesystem::path> input;              // standard input; the null device when none
  std::optional<std::filesystem::path> working_directory;  // the caller's when none
};

// Starts `name` (searched in PATH like a shell does) with `args`, the caller's environment, and
// standard output discarded, and waits for it to end. Fails with the system's message when the input
// cannot be opened, the program is not found or cannot be started.
plat::Result<ProgramOutcome> run_program(const std::string& name, const std::vector<std::string>& args,
                                         const ProgramOptions& options = {});

}  // namespace tw
