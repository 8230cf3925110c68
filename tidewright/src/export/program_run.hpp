#pragma once
// Runs an outside program found by its bare name on PATH, waits for it and keeps what it wrote to
// standard error.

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

// Starts `name` (searched in PATH like a shell does) with `args`, the caller's working directory and
// environment, standard input from `input` (the null device when none) and standard output
// discarded, and waits for it to end. Fails with the system's message when the input cannot be
// opened or the program cannot be started.
plat::Result<ProgramOutcome> run_program(const std::string& name, const std::vector<std::string>& args,
                                         const std::optional<std::filesystem::path>& input = std::nullopt);

}  // namespace tw
