#pragma once
// Test support: the Node Flight server of tests/peers/flight as a child process, driven through
// JSON lines on its standard input and output, and the certificates it serves.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/testing/run_process.hpp"
#include "platform/testing/temp_dir.hpp"

namespace tw::testing {

// ca.crt, server.crt/.key (localhost, 127.0.0.1), other.crt/.key (other.invalid), other-ca.crt.
inline const std::filesystem::path& test_certificates() {
  static plat::testing::TempDir dir;
  static const bool made = [] {
    auto r = plat::testing::run_process("/bin/sh", {std::string(VL_FLIGHT_PEER_DIR) + "/make-certs.sh", dir.path()});
    if (r.status != 0) throw std::runtime_error("make-certs.sh failed: " + r.err);
    return true;
  }();
  (void)made;
  return dir.path();
}

class FlightTestServer {
 public:
  using json = nlohmann::json;

  struct Options {
    std::string certificate = "server";
    int port = 0;                         // 0: any free port
    std::filesystem::path received_log;  // where every decoded batch is appended; empty: nowhere
    // Another server that speaks the same control lines, started as `program <cert> <key>` (the
    // benchmarks' counting sink); empty: the Node server.
    std::string program;
    // How often the server sends each connection a keepalive PING; 0: never.
    int ping_every_ms = 0;
  };

  explicit FlightTestServer(const std::string& certificate = "server") : FlightTestServer(Options{certificate}) {}
  explicit FlightTestServer(Options options) : options_(std::move(options)) { start(); }
  ~FlightTestServer() { stop(); }
  FlightTestServer(const FlightTestServer&) = delete;
  FlightTestServer& operator=(const FlightTestServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url(const std::string& host = "localhost") const {
    return "grpc://" + host + ":" + std::to_string(port_);
  }

  // Kills the server (SIGKILL) and starts it again on the same port; recorded calls start anew.
  void restart() {
    stop();
    options_.port = port_;
    buffer_.clear();
    start();
  }

  // Ends the server at once; its calls break off.
  void stop() {
    if (pid_ <= 0) return;
    ::close(to_server_);
    ::close(from_server_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  json command(json request) {
    const std::string line = request.dump() + "\n";
    if (::write(to_server_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("cannot write to the test server");
    }
    return json::parse(read_line());
  }
  void behave(json options) {
    options["cmd"] = "behave";
    command(std::move(options));
  }
  json calls() { return command({{"cmd", "report"}})["calls"]; }
  // The calls once `done` holds for them; throws after `timeout`.
  json wait_for(const std::function<bool(const json&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      json now = calls();
      if (done(now)) return now;
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("test server: wait timed out: " + now.dump());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  void start() {
    const auto& certs = test_certificates();
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string certificate = (certs / (options_.certificate + ".crt")).string();
    const std::string key = (certs / (options_.certificate + ".key")).string();
    std::vector<std::string> args = {VL_NODE_EXECUTABLE, std::string(VL_FLIGHT_PEER_DIR) + "/server.js",
                                     VL_FLIGHT_PROTO, certificate, key,
                                     std::to_string(options_.port), options_.received_log.string(),
                                     std::to_string(options_.ping_every_ms)};
    if (!options_.program.empty()) args = {options_.program, certificate, key};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_server_ = in[1];
    from_server_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start node");
    port_ = json::parse(read_line())["port"].get<int>();
  }

  std::string read_line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("test server: no answer");
      pollfd fd{from_server_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(from_server_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("test server ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  Options options_;
  pid_t pid_ = -1;
  int to_server_ = -1;
  int from_server_ = -1;
  int port_ = 0;
  std::string buffer_;
};

}  // namespace tw::testing
