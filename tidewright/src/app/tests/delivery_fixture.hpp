#pragma once
// Test support: a home whose only session file is one transcript, a Flight test server that records
// every row it receives, and tidewright run against them as a process.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/app/tests/background_program.hpp"
#include "tidewright/src/ingestion/flight/tests/flight_test_server.hpp"

namespace delivery_testing {

namespace fs = std::filesystem;
using nlohmann::json;
using tw::testing::FlightTestServer;


inline constexpr const char* kTranscript = ".claude/projects/-work-app/s1.jsonl";

inline std::string user_line(const std::string& uuid) {
  return R"({"type":"user","uuid":")" + uuid +
         R"(","sessionId":"s1","timestamp":"2024-05-01T11:00:00.000Z","message":{"role":"user","content":"more"}})";
}

inline std::string tool_use_line(const std::string& uuid, const std::string& tool_id) {
  return R"({"type":"assistant","uuid":")" + uuid +
         R"(","sessionId":"s1","timestamp":"2024-05-01T11:00:01.000Z","message":{"role":"assistant","model":"m-1",)"
         R"("content":[{"type":"tool_use","id":")" +
         tool_id + R"(","name":"Bash","input":{"command":"make"}}]}})";
}

inline std::string tool_result_line(const std::string& uuid, const std::string& tool_id) {
  return R"({"type":"user","uuid":")" + uuid +
         R"(","sessionId":"s1","timestamp":"2024-05-01T11:00:02.000Z","message":{"role":"user",)"
         R"("content":[{"type":"tool_result","tool_use_id":")" +
         tool_id + R"(","content":"built","is_error":false}]}})";
}

// A home whose only session file is one transcript: every test starts from what it writes there.
class Delivery : public ::testing::Test {
 protected:
  plat::testing::TempDir home;
  fs::path received = home / "received.jsonl";
  FlightTestServer server{FlightTestServer::Options{"server", 0, received}};

  void SetUp() override {
    fs::create_directories(home / ".tidewright");
    fs::create_directories(transcript().parent_path());
    configure(server.url(), (tw::testing::test_certificates() / "ca.crt").string());
  }

  void configure(const std::string& url, const std::string& ca) {
    ASSERT_TRUE(plat::write_file(home / ".tidewright/config.toml",
                                 "[server]\nvesperline_url = \"" + url + "\"\nauth_token = \"t\"\n"
                                 "[collector]\nhooks_port = 0\nflush_interval_ms = 50\n"));
    json creds = {{"server_url", "https://localhost"}, {"pgwire_host", "localhost"}, {"pgwire_port", 5432},
                  {"flight_url", url}, {"auth_token", ""}, {"ca_cert_path", ca}, {"catalog_name", nullptr},
                  {"topic_tokens", {{"claude_conversations", "tok-conv"}}}};
    ASSERT_TRUE(plat::write_file(home / ".tidewright/credentials.json", creds.dump()));
  }

  fs::path transcript() const { return home / kTranscript; }

  void append(const std::string& line) {
    std::ofstream out(transcript(), std::ios::app);
    out << line << "\n";
  }

  int run(const std::vector<std::string>& args) {
    auto bg = Background::start(home.path(), args);
    const int status = bg.wait();
    last_output = bg.out() + plat::read_file(bg.err_file).value_or("");
    return status;
  }

  // A backfill that sets up a test; its first connection is tried again once, since a test server
  // on a crowded machine may drop a TLS handshake (connecting is not what these tests are about).
  int backfill() {
    const int status = run({"backfill"});
    if (status != 0 && last_output.find("Preflight check failed") != std::string::npos) return run({"backfill"});
    return status;
  }

  // How often each value of `column` arrived in `table`, over every run of the server.
  std::map<std::string, int> arrived(const std::string& table, const std::string& column) {
    std::map<std::string, int> seen;
    std::istringstream lines(plat::read_file(received).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      const json batch = json::parse(line, nullptr, false);
      if (batch.is_discarded() || !batch["path"].is_array() || batch["path"].back() != table) continue;
      for (const auto& row : batch["rows"]) {
        if (row[column].is_string()) ++seen[row[column].get<std::string>()];
      }
    }
    return seen;
  }

  // Waits until every one of `values` has arrived in `column` of `table`; false after `seconds`.
  bool wait_for_all(const std::set<std::string>& values, int seconds = 60,
                    const std::string& table = "claude_conversations", const std::string& column = "message_uuid") {
    for (int i = 0; i < seconds * 10; ++i) {
      const auto seen = arrived(table, column);
      if (std::all_of(values.begin(), values.end(), [&](const auto& u) { return seen.count(u) != 0; })) return true;
      ::usleep(100000);
    }
    return false;
  }

  std::string last_output;
};


// Rows that arrived more than once: the sum of every count above one.
inline int duplicates(const std::map<std::string, int>& arrived) {
  int n = 0;
  for (const auto& [value, count] : arrived) n += std::max(0, count - 1);
  return n;
}

}  // namespace delivery_testing
