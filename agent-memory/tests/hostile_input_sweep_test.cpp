// Hostile input against the real program, one row per outside input: standard input of the MCP server
// (over-long, endless, invalid and control bytes) and query text reaching the full-text engine through
// SQL run inside the program (many dots, deep JSON paths, boosts that overflow alone or in their
// product, which a boost of 0 would turn into no number, LIKE patterns whose automaton blows up).
// Each row runs in a child under an address-space cap and a deadline, and must end with a clear error
// or the true answer; the MCP server must answer the request that follows (bytes that are not UTF-8
// end it, as they must).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_process.hpp"

namespace agent_memory {
namespace {

using testing::ProgramRun;
using testing::RunOptions;
using testing::run_program;

// The child's address space, program and engine included: what the MCP server or one query may hold
// stays far below the inputs sent (up to 512 MiB).
constexpr long kAddressSpaceKib = 2L * 1024 * 1024;
constexpr long kResidentKib = 256L * 1024;
// A hang guard, not a speed goal: every row ends within a second or two.
constexpr int kDeadlineSeconds = 60;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
std::string pong(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})" "\n"; }
const std::string kParseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" "\n";

// A boost factor as the query grammar reads it: digits only.
std::string digits_of(int exponent) { return "1" + std::string(static_cast<std::size_t>(exponent), '0'); }

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct HostileInput {
  std::string name;
  // Standard input of `vesperline-agent-memory mcp`: `before`, then `zero_bytes` NUL bytes (no line
  // feed among them), then `after`.
  std::string before;
  std::uint64_t zero_bytes = 0;
  std::string after;
  // Or one SQL statement run inside the program over the fixture index, whose path replaces {index}.
  std::string sql;
  // The MCP server's whole output, or the SQL statement's outcome line: "ok", a tab and the first
  // value; or "error", a tab and text the message holds.
  std::string expected;
  int expected_status = 0;
};

HostileInput mcp(std::string name, std::string before, std::uint64_t zero_bytes, std::string after,
                 std::string expected, int expected_status = 0) {
  return {std::move(name), std::move(before), zero_bytes, std::move(after), "", std::move(expected),
          expected_status};
}

HostileInput query(std::string name, std::string sql, std::string expected) {
  return {std::move(name), "", 0, "", std::move(sql), std::move(expected), 0};
}

std::vector<HostileInput> hostile_inputs() {
  const std::string search = "SELECT count(*) FROM quarrix_search('{index}', '";
  const std::string overflowing_product = "((common^0)^" + digits_of(30) + ")^" + digits_of(30);
  const std::string control_id = R"("\u001b]0;x\u0007\r\n")";
  return {
      mcp("McpOverlongLineThenRequest", std::string(2 * kMiB, 'x') + "\n" + ping(1) + "\n", 0, "",
          kParseError + pong(1)),
      mcp("McpOverlongLastLineHidesNoRequest", std::string(2 * kMiB, ' ') + ping(7), 0, "", kParseError),
      mcp("McpOverlongLastLineWithoutLineFeed", "", 64 * kMiB, "", kParseError),
      mcp("McpEndlessLineThenRequest", ping(1) + "\n", 512 * kMiB, "\n" + ping(2) + "\n",
          pong(1) + kParseError + pong(2)),
      mcp("McpInvalidUtf8EndsTheServer", ping(1) + "\n\xff\xfe\n" + ping(2) + "\n", 0, "", pong(1), 6),
      // Raw control bytes are no JSON; escaped ones in an id come back escaped.
      mcp("McpControlCharacters",
          std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping","x":")") + "\x1b[2J\r\x07\"}\n" +
              std::string("\0\x1b\n", 3) + R"({"jsonrpc":"2.0","id":)" + control_id + R"(,"method":"ping"})" + "\n" +
              ping(3) + "\n",
          0, "",
          kParseError + kParseError + R"({"jsonrpc":"2.0","id":)" + control_id + R"(,"result":{}})" + "\n" + pong(3)),
      query("QueryFieldNameOfManyDots", search + repeated("a.", 200'000) + "a:x')", "error\tField does not exist"),
      query("QueryDeepJsonPath", search + "meta." + repeated("a.", 200'000) + "b:1')", "ok\t0"),
      query("QueryBoostOverflowing", search + "common^" + digits_of(40) + "', 10)", "error\tBoost too large"),
      query("QueryBoostsWhoseProductOverflowsWithLimit", search + overflowing_product + "', 10)",
            "error\tBoost out of range"),
      query("QueryBoostsWhoseProductOverflowsWithoutLimit",
            "SELECT sum(_score) FROM quarrix_search('{index}', '" + overflowing_product + "')",
            "error\tBoost out of range"),
      query("QueryLargestBoostKeepsEveryMatch", search + "common^340282340000000000000000000000000000000', 5000)",
            "ok\t2000"),
      // The pattern's automaton exceeds its limits, so the index restricts nothing and SQL filters.
      query("LikePatternBeyondTheAutomaton",
            "SELECT count(*) FROM read_quarrix('{index}') WHERE tag LIKE '%" + repeated("ab", 1'500) +
                "%' OR tag LIKE 'tag 1%'",
            "ok\t1111"),
  };
}

class HostileInputSweep : public ::testing::TestWithParam<HostileInput> {
 protected:
  ProgramRun run_mcp(const HostileInput& row) {
    const std::string input = (dir.path() / "stdin").string();
    const int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // The NUL bytes are a hole in the file: nothing is written for them.
    EXPECT_EQ(::write(fd, row.before.data(), row.before.size()), static_cast<ssize_t>(row.before.size()));
    const off_t after_at = static_cast<off_t>(row.before.size() + row.zero_bytes);
    EXPECT_EQ(::ftruncate(fd, after_at), 0);
    EXPECT_EQ(::pwrite(fd, row.after.data(), row.after.size(), after_at), static_cast<ssize_t>(row.after.size()));
    ::close(fd);
    RunOptions options = limits();
    options.input_file = input;
    options.env.emplace_back("VESPERLINE_DATA_DIR", dir.path().string());
    return run_program({AGENT_MEMORY_BIN, "mcp"}, options);
  }

  // The fixture index (2000 documents: text "w<i mod 7> common", a raw tag "tag <i>" and a JSON object)
  // is made by the same run, then the row's statement runs over it; the probe writes one outcome line
  // per statement, and the program's own main then prints its usage.
  ProgramRun run_sql(const HostileInput& row, std::string& outcomes) {
    const std::string index = (dir.path() / "index").string();
    std::string statement = row.sql;
    statement.replace(statement.find("{index}"), 7, index);
    const std::string script = (dir.path() / "script.sql").string();
    const std::string out = (dir.path() / "outcomes").string();
    std::ofstream(script) << "COPY (SELECT i AS id, 'w' || (i % 7) || ' common' AS body, 'tag ' || i AS tag, "
                             "{'a': {'b': i}} AS meta FROM range(2000) t(i)) TO '"
                          << index << "' (FORMAT quarrix, text_fields 'body');\n"
                          << statement << ";\n";
    RunOptions options = limits();
    options.env = {{"SQL_PROBE_SCRIPT", script}, {"SQL_PROBE_OUT", out}, {"LD_PRELOAD", SQL_PROBE_LIB}};
    ProgramRun run = run_program({AGENT_MEMORY_BIN, "--help"}, options);
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    outcomes = text.str();
    return run;
  }

  static RunOptions limits() {
    RunOptions options;
    options.deadline_seconds = kDeadlineSeconds;
    options.address_space_kib = kAddressSpaceKib;
    return options;
  }

  testing::TempDir dir;
};

TEST_P(HostileInputSweep, EndsClearlyWithinBounds) {
  const HostileInput& row = GetParam();
  std::string outcomes;
  const ProgramRun r = row.sql.empty() ? run_mcp(row) : run_sql(row, outcomes);
  ASSERT_FALSE(r.timed_out) << "still running after " << kDeadlineSeconds << " s";
  EXPECT_LT(r.max_rss_kib, kResidentKib);
  EXPECT_EQ(r.status, row.expected_status) << r.err;
  if (row.sql.empty()) {
    EXPECT_EQ(r.out, row.expected);
    EXPECT_EQ(r.err, "");
    return;
  }
  const std::size_t copied_end = outcomes.find('\n');
  ASSERT_NE(copied_end, std::string::npos) << outcomes << r.err;
  EXPECT_EQ(outcomes.substr(0, 3), "ok\t") << "the fixture index: " << outcomes;
  const std::string outcome = outcomes.substr(copied_end + 1);
  if (row.expected.starts_with("error\t")) {
    EXPECT_TRUE(outcome.starts_with("error\t")) << outcome;
    EXPECT_NE(outcome.find(row.expected.substr(6)), std::string::npos) << outcome.substr(0, 300);
  } else {
    EXPECT_EQ(outcome, row.expected + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileInputSweep, ::testing::ValuesIn(hostile_inputs()),
                         [](const ::testing::TestParamInfo<HostileInput>& info) { return info.param.name; });

}  // namespace
}  // namespace agent_memory
