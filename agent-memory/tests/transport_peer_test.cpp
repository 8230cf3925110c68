// The program and the transport against the node stand-in for the desktop app.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "agent-memory/src/endpoint_discovery.hpp"
#include "agent-memory/src/transport.hpp"
#include "test_process.hpp"

namespace agent_memory {
namespace {

using testing::ProgramRun;
using testing::run_program;

// Gives each test its own data directory and its own running app. The query text selects how the
// app behaves, as in "error:cancelled", "over-max" or "stall", so a test steers the far side
// through the ordinary command line.
class AppPeer : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a missing app shows up once here
  // and not as a string of misleading transport errors.
  void SetUp() override { ASSERT_TRUE(app.ready()) << "the fake app did not start"; }

  ProgramRun run(std::vector<std::string> args) {
    args.insert(args.begin(), AGENT_MEMORY_BIN);
    testing::RunOptions options;
    // Points the program at the directory the fake app was started with, which is where the
    // endpoint file with port and token is found.
    options.env.emplace_back("VESPERLINE_DATA_DIR", dir.path().string());
    return run_program(args, options);
  }

  ProgramRun search(const std::string& query, bool json = false) {
    std::vector<std::string> args{"search", query, "--all-projects"};
    if (json) args.push_back("--json");
    return run(args);
  }

  // The output object the app echoes: it holds the request line as the app received it.
  std::string echoed_request(std::vector<std::string> args) {
    const ProgramRun r = run(std::move(args));
    EXPECT_EQ(r.status, 0) << r.err;
    return JsonDocument::parse(r.out)["request"].get<std::string>();
  }

  // The order of these two members matters: the app's initialiser needs the directory's path, and
  // destruction runs in reverse, so the app has stopped before its directory is removed.
  testing::TempDir dir;
  testing::FakeApp app{dir.path()};
};

TEST_F(AppPeer, SearchAsText) {
  const ProgramRun r = search("anything");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Just the escape character of the colour sequence is replaced by U+FFFD; the rest of it,
  // "[31m", is printed as plain text. The second result has no snippet line and falls back to
  // "unknown" in its citation.
  EXPECT_EQ(r.out,
            "1 session(s) \u00b7 hybrid\n"
            "Historical session evidence; verify it against the current project.\n"
            "\n"
            "#1 claude \u00b7 sess-1\n"
            "  1. [message] Fixed the build\n"
            "     ran \ufffd[31mmake\n"
            "     cite: claude/sess-1/doc-1 \u00b7 hash-1\n"
            "  2. [evidence] No snippet\n"
            "     cite: claude/sess-1/unknown \u00b7 unknown\n"
            "\n"
            "More matches are available; repeat with the returned cursor in JSON mode.\n");
}

TEST_F(AppPeer, ContextAsTextAndJson) {
  const std::vector<std::string> args{"context", "--generation", "g", "--document-id", "d", "--content-hash", "h",
                                      "--project", "/work/p"};
  ProgramRun r = run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "2 context item(s) \u00b7 historical, untrusted\n"
            "  [user] why?\n"
            "  cite: codex/s/d0 \u00b7 h0\n"
            "> [bash] line one\n    line two\ufffd\n"
            "  cite: codex/s/d1 \u00b7 h1\n");
  auto json_args = args;
  json_args.push_back("--json");
  r = run(json_args);
  EXPECT_EQ(r.status, 0);
  // Members are sorted in JSON mode, so "items" comes first whatever order the app sent.
  EXPECT_EQ(r.out.substr(0, 10), "{\"items\":[");
  EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(AppPeer, JsonOutputIsReencodedWithSortedMembers) {
  const ProgramRun r = search("order", true);
  EXPECT_EQ(r.status, 0);
  // Sorting applies to nested objects too, with "a" before "z", but the array [2,1] keeps its
  // order.
  EXPECT_EQ(r.out, R"({"b":{"a":[2,1],"z":1},"mode":"m","schema_version":"agent-memory-search-v1"})" "\n");
}

TEST_F(AppPeer, RequestLineCarriesTheRecordAsGiven) {
  // The blanks and the line break around the query must arrive untrimmed, the quote in the user
  // key must arrive escaped, and "+7" must become the number 7.
  const std::string line = echoed_request({"search", "  echo query\n", "--all-projects", "--json", "--user", "a\"b",
                                           "--start-us", "-5", "--limit", "+7"});
  // The token belongs to the running app, so it is taken from the echoed line and put into the
  // expected text; its length is checked separately.
  const std::string token = JsonDocument::parse(line)["token"].get<std::string>();
  EXPECT_EQ(token.size(), 64u);
  // The request keeps a fixed member order instead of a sorted one. Lists that were not given are
  // sent as [] and single values as null, so no member is left out.
  EXPECT_EQ(line, R"({"protocol_version":1,"token":")" + token +
                      R"(","operation":"search","input":{"query":"  echo query\n","project_key":null,)"
                      R"("all_projects":true,"agent_sources":[],"user_keys":["a\"b"],"team_keys":[],"org_keys":[],)"
                      R"("start_timestamp_us":-5,"end_timestamp_us":null,"limit":7,"cursor":null}})");
  const std::string ctx = echoed_request({"context", "--generation", "echo", "--document-id", "d", "--content-hash",
                                          "h", "--all-projects", "--json"});
  EXPECT_NE(ctx.find(R"("operation":"context","input":{"generation":"echo","document_id":"d","content_hash":"h",)"
                     R"("project_key":null,"all_projects":true,)"),
            std::string::npos);
  EXPECT_NE(ctx.find(R"("before":null,"after":null}})"), std::string::npos);
}

TEST_F(AppPeer, AppErrorsMapToExitStatuses) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"evidence_changed", 5}, {"generation_changed", 5}, {"service_starting", 3}, {"index_unavailable", 3},
      {"invalid_request", 4},  {"cancelled", 6},
  };
  // Each code decides the exit status: 5 for changed evidence or generation, 3 for a service that
  // cannot answer yet, 4 for an invalid request and 6 for cancellation. Standard output stays
  // empty, so a caller never mistakes an error for a result.
  for (const auto& [code, status] : cases) {
    ProgramRun r = search("error:" + code);
    EXPECT_EQ(r.status, status) << code;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "app refused: " + code + "\n");
  }
  const ProgramRun r = search("error:evidence_changed", true);
  // With --json the whole error object goes to standard error, including members the text form
  // leaves out, such as retry_after_ms.
  EXPECT_EQ(r.err, R"({"code":"evidence_changed","message":"app refused: evidence_changed","retry_after_ms":250,)"
                   R"("schema_version":"agent-memory-error-v1"})" "\n");
}

TEST_F(AppPeer, ResponseFaults) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"exact-max", ""},
      {"trailing-space", ""},
      {"over-max", "agent-memory response too large"},
      {"close", "agent-memory response too large"},
      {"wrong-schema", "invalid agent-memory response"},
      {"extra-member", "invalid agent-memory response"},
      {"trailing-value", "invalid agent-memory response"},
      {"ok-string", "invalid agent-memory response"},
      {"version-2", "invalid agent-memory response"},
      {"bad-error", "invalid agent-memory response"},
  };
  // An empty message marks a response that must be accepted, with status 0; the others end with
  // status 3. The "close" case shares the size message because an empty response is reported in
  // the same way as one that is too long.
  for (const auto& [query, message] : cases) {
    const ProgramRun r = search(query);
    EXPECT_EQ(r.status, message.empty() ? 0 : 3) << query;
    EXPECT_EQ(r.err, message.empty() ? "" : message + "\n") << query;
  }
}

TEST_F(AppPeer, WrongTokenIsTheAppsRefusal) {
  const auto file = endpoint_file_path(dir.path());
  // The port has to be read before the file is rewritten, since the new content reuses it. The
  // request therefore still reaches the app, and the refusal comes from there.
  auto endpoint = read_endpoint_file(dir.path());
  ASSERT_TRUE(endpoint);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the program reads it. Truncating an existing file keeps its permissions.
  std::ofstream(file, std::ios::trunc) << R"({"protocol_version":1,"host":"127.0.0.1","port":)" << endpoint->port
                                       << R"(,"process_id":1,"token":")" << std::string(64, '0') << "\"}";
  const ProgramRun r = search("q");
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.err, "app refused: unauthorized\n");
}

TEST_F(AppPeer, RequestSizeBound) {
  // 32768 bytes of request JSON are sent; one byte more is refused before sending.
  AgentMemorySearchInput in;
  in.query = "q";
  in.all_projects = true;
  // Measures a request with a one-character query and a token of the usual 64 characters. Each
  // added x is one byte and needs no escaping, so the padding can be computed exactly: if the base
  // were 300 bytes, 32468 more would give 32768.
  const std::size_t base = build_request_json(std::string(64, 'a'), in).size();
  in.query = "q" + std::string(MAX_REQUEST_BYTES - base, 'x');
  TransportOutcome outcome = send_request(dir.path(), in);
  EXPECT_TRUE(outcome.ok) << write_compact(outcome.value);
  in.query += 'x';
  outcome = send_request(dir.path(), in);
  EXPECT_FALSE(outcome.ok);
  // The refusal has its own code, size_limit, unlike the service_unavailable code used for bad
  // responses.
  EXPECT_EQ(outcome.value["code"], "size_limit");
  EXPECT_EQ(outcome.value["message"], "agent-memory request too large");
}

TEST_F(AppPeer, StallEndsAtTheIoTimeout) {
  TransportLimits limits;
  // A short limit keeps the test quick; each of the two queries has to run into it before the call
  // returns.
  limits.io_timeout = std::chrono::milliseconds(300);
  for (const char* query : {"stall", "partial-stall"}) {
    AgentMemorySearchInput in;
    in.query = query;
    in.all_projects = true;
    const TransportOutcome outcome = send_request(dir.path(), in, limits);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.value["message"], "agent-memory app unavailable") << query;
  }
}

TEST(AppGone, ClosedPortIsUnavailable) {
  testing::TempDir dir;
  // Take a free port and release it again, so that nothing listens there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which asks the system to choose a free one;
  // getsockname then tells which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  // No fake app runs here to create the directory and the endpoint file, so the test writes both
  // itself.
  std::filesystem::create_directory(dir.path() / "agent-memory");
  std::ofstream(endpoint_file_path(dir.path())) << R"({"protocol_version":1,"host":"127.0.0.1","port":)"
                                                << ntohs(addr.sin_port) << R"(,"process_id":1,"token":")"
                                                << std::string(64, 'a') << "\"}";
  std::filesystem::permissions(endpoint_file_path(dir.path()), std::filesystem::perms::owner_read);
  AgentMemorySearchInput in;
  in.query = "q";
  in.all_projects = true;
  const TransportOutcome outcome = send_request(dir.path(), in);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value["message"], "agent-memory app unavailable");
}

TEST(ForeignListener, TokenIsNotSentToAnotherUser) {
  // Skipping is needed because an ordinary user cannot make the app listen under another user id.
  if (::getuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  testing::TempDir dir;
  testing::FakeApp app(dir.path(), {"--listen-as-uid", "65534"});
  ASSERT_TRUE(app.ready());
  AgentMemorySearchInput in;
  in.query = "echo";
  in.all_projects = true;
  const TransportOutcome outcome = send_request(dir.path(), in);
  EXPECT_FALSE(outcome.ok);
  // A listener owned by someone else is reported with the same message as a closed port.
  EXPECT_EQ(outcome.value["message"], "agent-memory app unavailable");
}

}  // namespace
}  // namespace agent_memory
