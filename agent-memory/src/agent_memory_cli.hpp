#pragma once
// Entry and command dispatch of vesperline-agent-memory: search, context, mcp, or the usage text.

#include <string>
#include <string_view>
#include <vector>

namespace agent_memory {

// The usage text, without the line feed that follows it when written.
extern const std::string_view kUsageText;

// Runs one command; returns the exit status (0, 2, 3, 4, 5 or 6).
int run_command(std::vector<std::string> args);

// Collects the process arguments and runs the command; returns the exit status.
int agent_memory_main(int argc, char** argv);

}  // namespace agent_memory
