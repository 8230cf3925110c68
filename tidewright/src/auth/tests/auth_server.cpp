#include "tidewright/src/auth/tests/auth_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "platform/testing/run_process.hpp"
#include "tidewright/src/auth/http_client.hpp"

namespace tw::testing {

AuthServer::AuthServer() {
  const std::string dir = AUTH_PEER_DIR;
  auto made = plat::testing::run_process("/bin/sh", {dir + "/make-test-ca.sh", certs_.path().string()});
  if (made.status != 0) throw std::runtime_error("make-test-ca.sh failed: " + made.err);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args{NODE_BIN, dir + "/server.js", (certs_.path() / "server.crt").string(),
                                (certs_.path() / "server.key").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, NODE_BIN, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  if (rc != 0) {
    pid_ = -1;
    ::close(out[0]);
    return;
  }
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  if (line.rfind("LISTENING ", 0) == 0) port_ = std::stoi(line.substr(10));
}

AuthServer::~AuthServer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);  // the stand-in ends when its input closes
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string AuthServer::base_url() const { return "https://localhost:" + std::to_string(port_); }

nlohmann::json AuthServer::control(const std::string& method, const std::string& path, const nlohmann::json& body) {
  auto client = HttpClient::create({ca_path(), false});
  if (!client) throw std::runtime_error(client.error().message());
  auto resp = method == "GET" ? (*client)->get(base_url() + path) : (*client)->post(base_url() + path, body.dump());
  if (!resp || resp->status != 200) throw std::runtime_error("control request failed: " + path);
  return nlohmann::json::parse(resp->body);
}

void AuthServer::configure(const nlohmann::json& config) { control("POST", "/__control/config", config); }
void AuthServer::reset() { control("POST", "/__control/reset", nlohmann::json::object()); }
void AuthServer::add_user(const std::string& email, const std::string& password, const std::string& secret) {
  nlohmann::json body{{"email", email}, {"password", password}};
  if (!secret.empty()) body["secret"] = secret;
  control("POST", "/__control/user", body);
}
nlohmann::json AuthServer::requests() { return control("GET", "/__control/log"); }
nlohmann::json AuthServer::users() { return control("GET", "/__control/users"); }

}  // namespace tw::testing
