// The MCP server driven by the MCP SDK's client (node) and over raw pipes, against the fake app.

#include <gtest/gtest.h>

#include "agent-memory/src/json_document.hpp"
#include "test_process.hpp"

namespace agent_memory {
namespace {

using testing::ProgramRun;
using testing::run_program;

// The verdict rests on the script's exit status and on its output being exactly one ok line; its
// error output is shown if the status is wrong.
TEST(McpPeer, SdkClientListsAndCallsBothTools) {
  const ProgramRun r = run_program({NODE_EXECUTABLE, MCP_CLIENT_SCRIPT, AGENT_MEMORY_BIN});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

TEST(McpPeer, RawPipeSessionAgainstTheApp) {
  // app is declared after dir and so is destroyed first, while the directory still exists.
  testing::TempDir dir;
  testing::FakeApp app(dir.path());
  ASSERT_TRUE(app.ready());
  testing::RunOptions options;
  options.env.emplace_back("VESPERLINE_DATA_DIR", dir.path().string());
  // The empty line and the line of two spaces get no reply, and the last request has no line feed
  // yet is still answered. Three requests give three output lines.
  options.input =
      "\r\n"
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_agent_memory","arguments":{"query":"order","all_projects":true}}})"
      "\r\n  \n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_agent_memory","arguments":{"query":"error:evidence_changed","all_projects":true}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":"last","method":"tools/call","params":{"name":"search_agent_memory","arguments":{"query":"close","all_projects":true}}})";
  const ProgramRun r = run_program({AGENT_MEMORY_BIN, "mcp"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // A tool's payload is JSON text carried inside a JSON string, so it is encoded a second time,
  // which escapes its quotes.
  auto text = [](const std::string& value) { return JsonDocument(value).dump(); };
  // Failed calls come back as results with isError, under the id of their request; they neither
  // become JSON-RPC errors nor change the exit status.
  EXPECT_EQ(r.out,
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":)" +
                text(R"({"b":{"a":[2,1],"z":1},"mode":"m","schema_version":"agent-memory-search-v1"})") +
                R"(,"type":"text"}]}})" "\n"
                R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":)" +
                text(R"({"code":"evidence_changed","message":"app refused: evidence_changed","retry_after_ms":250,"schema_version":"agent-memory-error-v1"})") +
                R"(,"type":"text"}],"isError":true}})" "\n"
                R"({"jsonrpc":"2.0","id":"last","result":{"content":[{"text":)" +
                text(R"({"code":"service_unavailable","message":"agent-memory response too large","schema_version":"agent-memory-error-v1"})") +
                R"(,"type":"text"}],"isError":true}})" "\n");
}

}  // namespace
}  // namespace agent_memory
