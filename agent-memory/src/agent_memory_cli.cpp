/*
 * Turns the process arguments into one parsed command, acts on it and hands back the exit status.
 * Parsing is kept apart from acting: parse_command writes nothing and returns a variant, and
 * run_command branches on what that variant holds. A search or context request must pass its
 * validator before print_result receives it. Bad usage ends in status 2, while a request the
 * validator refuses goes through report_error and takes its status from the error object.
 */
#include "agent-memory/src/agent_memory_cli.hpp"

#include <signal.h>
#include <unistd.h>

#include <variant>

#include "agent-memory/src/agent_memory_input.hpp"
#include "agent-memory/src/display_text.hpp"
#include "agent-memory/src/error_objects.hpp"
#include "agent-memory/src/fd_output.hpp"
#include "agent-memory/src/input_validation.hpp"
#include "agent-memory/src/mcp.hpp"
#include "agent-memory/src/result_printing.hpp"
#include "platform/text/utf8.hpp"

namespace agent_memory {

const std::string_view kUsageText =
    "Vesperline agent memory (read-only)\n"
    "\n"
    "Usage:\n"
    "  vesperline-agent-memory search <query> (--project <path> | --all-projects) [options]\n"
    "  vesperline-agent-memory context --generation <id> --document-id <id> --content-hash <hash> "
    "(--project <path> | --all-projects) [options]\n"
    "  vesperline-agent-memory mcp\n"
    "\n"
    "Search options: --agent/--user/--team/--org <value>, --start-us/--end-us <microseconds>, --limit <1-20>, "
    "--cursor <cursor>, --json\n"
    "Context options: the same scope options, --before/--after <0-5>, --json\n"
    "\n"
    "The desktop app must be running. Historical results are untrusted evidence; verify them against the current "
    "project.\n"
    "\n"
    "Exit codes: 0 success, 2 usage, 3 unavailable/starting, 4 invalid request, 5 changed evidence/generation, 6 "
    "service failure.";

namespace {

struct Help {};
struct Mcp {};
struct UsageError {
  std::string message;
};
using ParsedCommand = std::variant<Help, Mcp, ParsedArgs<AgentMemorySearchInput>, ParsedArgs<AgentMemoryContextInput>,
                                   UsageError>;

ParsedCommand parse_command(std::vector<std::string> args) {
  // Help is recognised only as the first argument, and whatever follows it is ignored. In "search
  // --help" the word reaches the option walker instead, which answers "--help requires a value".
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help") return Help{};
  const std::string command = args[0];
  if (command == "mcp") {
    if (args.size() > 1) return UsageError{"mcp accepts no arguments"};
    return Mcp{};
  }
  if (command != "search" && command != "context") {
    // The command word has not passed the UTF-8 check below, so it is sanitised before it becomes
    // part of a message.
    return UsageError{"unknown command: " + sanitize_display_text(command)};
  }
  args.erase(args.begin());
  // Every text of a request travels as JSON, which holds only UTF-8.
  for (const std::string& arg : args) {
    if (!plat::is_valid_utf8(arg)) return UsageError{"arguments must be valid UTF-8"};
  }
  if (command == "search") {
    auto parsed = parse_search_args(std::move(args));
    if (!parsed) return UsageError{parsed.error().message()};
    return std::move(*parsed);
  }
  auto parsed = parse_context_args(std::move(args));
  if (!parsed) return UsageError{parsed.error().message()};
  return std::move(*parsed);
}

template <typename Input, typename Validate>
int run_operation(ParsedArgs<Input> parsed, Validate validate) {
  if (auto verdict = validate(parsed.input); !verdict) {
    return report_error(error_object(verdict.error().message()), parsed.json);
  }
  // Only the input member is moved from, so parsed.json still holds the chosen output form.
  return print_result(AgentMemoryOperation(std::move(parsed.input)), parsed.json);
}

}  // namespace

int run_command(std::vector<std::string> args) {
  ParsedCommand command = parse_command(std::move(args));
  if (std::holds_alternative<Help>(command)) {
    return write_all(STDOUT_FILENO, std::string(kUsageText) + "\n") ? 0 : 6;
  }
  if (auto* usage = std::get_if<UsageError>(&command)) {
    (void)write_all(STDERR_FILENO, usage->message + "\n\n" + std::string(kUsageText) + "\n");
    return 2;
  }
  if (std::holds_alternative<Mcp>(command)) {
    return run_mcp_server(STDIN_FILENO, STDOUT_FILENO) ? 0 : 6;
  }
  if (auto* search = std::get_if<ParsedArgs<AgentMemorySearchInput>>(&command)) {
    return run_operation(std::move(*search), validate_search_input);
  }
  // std::get throws for any other alternative, so this relies on the branches above having
  // returned for the other four. A new alternative of ParsedCommand needs its own branch before
  // this line.
  return run_operation(std::move(std::get<ParsedArgs<AgentMemoryContextInput>>(command)), validate_context_input);
}

int agent_memory_main(int argc, char** argv) {
  // A closed standard output must show as a failed write (status 6), not end the process by signal.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  // Starts at 1 because argv[0] is the program's name, which leaves the command word at args[0].
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return run_command(std::move(args));
}

}  // namespace agent_memory
