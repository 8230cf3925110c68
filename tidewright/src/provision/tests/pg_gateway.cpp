#include "tidewright/src/provision/tests/pg_gateway.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/fs/files.hpp"

extern char** environ;

namespace tw::testing {

PgGateway::PgGateway(const nlohmann::json& rules) {
  const auto rules_path = dir_.path() / "rules.json";
  (void)plat::write_file(rules_path, rules.dump());
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args{NODE_BIN, std::string(PGWIRE_PEER_DIR) + "/server.js", rules_path.string(),
                                (dir_.path() / "queries.log").string(), "admin", "pw-Gate"};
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

PgGateway::~PgGateway() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string PgGateway::connection_string() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=admin password=pw-Gate dbname=vesperline";
}

std::vector<LoggedQuery> PgGateway::queries() const {
  std::vector<LoggedQuery> out;
  std::ifstream in(dir_.path() / "queries.log");
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line);
    out.push_back({j["connection"].get<int>(), j["query"].get<std::string>()});
  }
  return out;
}

}  // namespace tw::testing
