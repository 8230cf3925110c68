// From a line appended to a transcript to its confirmed delivery: `tidewright watch` runs against the
// Node Flight test server over TLS, a line is appended every half second, and the time until
// state.json's offset covers the line (the offset moves only once the server confirmed the record)
// is measured for each line.
//
//   build/bench/flight/confirm_latency [--lines N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/app/tests/background_program.hpp"
#include "tidewright/src/config/backfill_state.hpp"
#include "tidewright/src/ingestion/flight/tests/flight_test_server.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int lines = 20;
  for (int i = 1; i < argc; ++i) {
    // A trailing --lines without a value is ignored and the default stays; other arguments are
    // passed over.
    if (std::string(argv[i]) == "--lines" && i + 1 < argc) lines = std::stoi(argv[++i]);
  }
  // Declared before the watcher, so the folder and the server are destroyed after it.
  plat::testing::TempDir home;
  tw::testing::FlightTestServer server;
  const fs::path transcript = home / ".claude/projects/-work-app/s1.jsonl";
  fs::create_directories(transcript.parent_path());
  fs::create_directories(home / ".tidewright");
  (void)plat::write_file(home / ".tidewright/config.toml",
                         "[server]\nvesperline_url = \"" + server.url() + "\"\nauth_token = \"t\"\n"
                         "[collector]\nhooks_port = 0\n");
  // The Flight address and the CA certificate both belong to the test server, which lets the
  // watcher verify its TLS connection.
  const nlohmann::json creds = {{"server_url", "https://localhost"}, {"pgwire_host", "localhost"},
                                {"pgwire_port", 5432}, {"flight_url", server.url()}, {"auth_token", ""},
                                {"ca_cert_path", (tw::testing::test_certificates() / "ca.crt").string()},
                                {"catalog_name", nullptr}, {"topic_tokens", {{"claude_conversations", "c"}}}};
  (void)plat::write_file(home / ".tidewright/credentials.json", creds.dump());
  { std::ofstream(transcript) << ""; }

  auto watch = Background::start(home.path(), {"watch"});
  // Appending waits for this output, so that the watcher's startup does not count towards the
  // first line's latency.
  if (!watch.wait_for_output("for JSONL changes")) {
    std::fprintf(stderr, "watch did not start:\n%s\n", watch.out().c_str());
    return 1;
  }
  std::vector<double> ms;
  for (int i = 0; i < lines; ++i) {
    {
      // The inner scope closes the stream and so flushes the line before the file size is read.
      std::ofstream out(transcript, std::ios::app);
      out << R"({"type":"user","uuid":"l)" << i
          << R"(","sessionId":"s1","timestamp":"2024-05-01T11:00:00.000Z","message":{"role":"user","content":"x"}})"
          << "\n";
    }
    // The size after the append is the offset that confirms this line. If the file grows from 150
    // to 300 bytes, an offset of 150 covers just the earlier lines and polling goes on until 300.
    const auto size = fs::file_size(transcript);
    // The clock starts once the line is in the file, so the append itself is not measured.
    const auto start = Clock::now();
    for (;;) {
      // A state file that does not load counts as not yet confirmed and is tried again on the next
      // round.
      auto state = tw::BackfillState::load(home / ".tidewright/state.json");
      if (state && state->file_offset("claude.conversations", transcript.string()) >= size) break;
      if (Clock::now() - start > std::chrono::seconds(30)) {
        std::fprintf(stderr, "line %d was not confirmed within 30 s\n", i);
        return 1;
      }
      // The polling interval limits the resolution: a sample can exceed the real latency by about
      // this pause plus the time of one load.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // The pause comes after the sample is taken, so it spaces the lines out without adding to the
    // figures.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ::kill(watch.pid, SIGINT);
  // Waits for the interrupted watcher to end before its home folder and server go away.
  watch.wait();
  // Sorting puts the maximum last and the median at half the count; for 20 lines that is index 10,
  // the upper of the two middle values.
  std::sort(ms.begin(), ms.end());
  std::printf("appended line to confirmed delivery (state.json offset), %d lines: median %.0f ms, max %.0f ms\n",
              lines, ms[ms.size() / 2], ms.back());
  return 0;
}
