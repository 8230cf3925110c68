#pragma once
// The command line of tidewright: two global options and ten subcommands.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tw {

struct StartCommand {};
struct BackfillCommand {
  std::optional<std::string> topic;
  bool force = false;
};
struct WatchCommand {};
struct ProvisionCommand {
  std::string connection_string;
  std::string polytarn = "claude_lumen";
  bool skip_polytarn = false;
};
struct InstallCommand {};
struct UninstallCommand {};
struct StatusCommand {};
struct SetupCommand {
  bool insecure = false;
};
struct CleanupCommand {
  bool all = false;
};
struct ExportCommand {
  std::string output = "export";
  bool skip_analytics = false;
};

using Commands = std::variant<StartCommand, BackfillCommand, WatchCommand, ProvisionCommand, InstallCommand,
                              UninstallCommand, StatusCommand, SetupCommand, CleanupCommand, ExportCommand>;

struct Cli {
  Commands command;
  std::optional<std::string> config;
  bool dry_run = false;

  // Parses the process's arguments; on help or a refused line writes the parser's text and exits
  // (status 0 after help, 2 for a refused line).
  static Cli parse(int argc, char** argv);
};

// The outcome of parsing without leaving the process: either a command line, or the text to print
// with the stream and exit status.
struct CliParseOutcome {
  std::optional<Cli> cli;
  std::string text;
  bool to_stderr = false;
  int exit_status = 0;
};

// `args` excludes the program path; `program` is the name shown in usage lines.
CliParseOutcome parse_command_line(const std::vector<std::string>& args, std::string_view program);

}  // namespace tw
