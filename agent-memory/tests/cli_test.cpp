/*
 * Runs the built program as a child process and compares its exit status and exact output. Tests
 * start it through the fixture's run, which points it at a temporary data directory without an
 * endpoint file, so the results don't depend on an app running on the machine. The statuses
 * expected are 0 for success, 2 for usage errors, 3 without an app, 4 for failed checks and 6 for
 * failed input or output.
 */
#include <gtest/gtest.h>

#include "agent-memory/src/agent_memory_cli.hpp"
#include "test_process.hpp"

namespace agent_memory {
namespace {

using testing::ProgramRun;
using testing::RunOptions;
using testing::run_program;

class Cli : public ::testing::Test {
 protected:
  // Callers pass only the arguments; the program path goes in front, and the data directory is
  // added to whatever environment they set.
  ProgramRun run(std::vector<std::string> args, RunOptions options = {}) {
    args.insert(args.begin(), AGENT_MEMORY_BIN);
    options.env.emplace_back("VESPERLINE_DATA_DIR", dir.path().string());
    return run_program(args, options);
  }
  const std::string usage = std::string(kUsageText) + "\n";
  testing::TempDir dir;
};

TEST_F(Cli, UsageText) {
  // Length and line count pin the text, so an edit of the usage text must change these numbers
  // too.
  EXPECT_EQ(kUsageText.size(), 747u);
  EXPECT_EQ(std::count(kUsageText.begin(), kUsageText.end(), '\n'), 12);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"-h"}, {"--help"}, {"help", "search"}, {"--help", "x", "y"}}) {
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Cli, UsageErrors) {
  // Command names are case-sensitive, and an echoed argument has its escape and direction
  // characters replaced by U+FFFD. A lone "--help" after search fails for its missing value before
  // its name is looked at; with a value, the name is refused.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"Search"}, "unknown command: Search"},
      {{"SEARCH", "q"}, "unknown command: SEARCH"},
      {{"--json"}, "unknown command: --json"},
      {{"a\x1b[2Jb\u202e"}, "unknown command: a\ufffd[2Jb\ufffd"},
      {{"mcp", "x"}, "mcp accepts no arguments"},
      {{"search", "--help"}, "--help requires a value"},
      {{"search", "--help", "x"}, "unknown search option: --help"},
      {{"context", "word"}, "unknown context option: word"},
      {{"search", "q\xff"}, "arguments must be valid UTF-8"},
  };
  for (const auto& [args, message] : cases) {
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message + "\n\n" + usage);
  }
}

TEST_F(Cli, FailedChecksEndWithStatusFour) {
  // The command line itself is well formed here, so a bad value gives 4 rather than the 2 of a
  // usage error, and no usage text follows.
  ProgramRun r = run({"search"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "invalid query\n");
  r = run({"context"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "provide project_key or explicitly set all_projects=true\n");
  r = run({"search", "q", "--all-projects", "--limit", "50", "--json"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            R"({"code":"invalid_request","message":"limit must be between 1 and 20","schema_version":"agent-memory-error-v1"})"
            "\n");
}

TEST_F(Cli, NoAppIsUnavailable) {
  // The arguments must pass the checks, or the run would end with 4 before looking for the app.
  ProgramRun r = run({"search", "q", "--project", "/p"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "agent-memory app unavailable\n");
  r = run({"context", "--generation", "g", "--document-id", "d", "--content-hash", "h", "--all-projects", "--json"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            R"({"code":"service_unavailable","message":"agent-memory app unavailable","schema_version":"agent-memory-error-v1"})"
            "\n");
}

TEST_F(Cli, McpServerExitStatuses) {
  EXPECT_EQ(run({"mcp"}).status, 0);
  RunOptions closed_output;
  closed_output.input = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
  closed_output.close_stdout = true;
  EXPECT_EQ(run({"mcp"}, closed_output).status, 6);
  RunOptions not_utf8;
  // 0xC3 opens a two-byte character, but 0x28 can't continue it.
  not_utf8.input = "\xc3\x28\n";
  const ProgramRun r = run({"mcp"}, not_utf8);
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(Cli, ClosedOutputGivesStatusSix) {
  RunOptions closed_output;
  closed_output.close_stdout = true;
  EXPECT_EQ(run({"--help"}, closed_output).status, 6);
}

}  // namespace
}  // namespace agent_memory
