/*
 * Starts a real PostgreSQL server and checks how provisioning deals with its login and its errors.
 * The fixture starts one PrivatePostgres for the suite, and each test connects to it with its own
 * connection string. No test gets to the tables, since PostgreSQL has no USE statement; the
 * furthest a run can go is that error, which is taken as proof of a working login.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fs/files.hpp"
#include "platform/testing/run_process.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/provision/run_provision.hpp"

using plat::testing::ScopedEnv;

namespace {

// Lets the kernel choose a port and gives it back at once. Nothing holds the port after the
// return, so another process may take it before the caller does.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0, which asks bind for any free one; getsockname then tells which it
  // was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A private PostgreSQL 15 instance: its own data directory, socket directory and loopback port,
// password (SCRAM) authentication for the superuser "admin".
class PrivatePostgres {
 public:
  // Sets up the data directory and starts the server. A constructor has no result to return, so a
  // failure leaves running_ false and its output in error_.
  PrivatePostgres() {
    port_ = free_loopback_port();
    const auto pwfile = dir_.path() / "pw";
    (void)plat::write_file(pwfile, std::string(kPassword) + "\n");
    // initdb and the server refuse to run as root, so as root the directory goes to the postgres
    // user and run() switches to that user. The password file is written before this so that it
    // changes owner too.
    if (::geteuid() == 0) plat::testing::run_process("/bin/chown", {"-R", "postgres:postgres", dir_.path().string()});
    auto init = run({PG_BIN_DIR "/initdb", "-D", data(), "-U", "admin", "--pwfile=" + pwfile.string(),
                     "--auth=scram-sha-256", "-E", "UTF8"});
    if (init.status != 0) {
      error_ = "initdb: " + init.err;
      return;
    }
    // The port is free when picked, but another test running beside this one may take it before the
    // server binds it: a start that fails is tried again on another port.
    for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
      if (attempt > 0) port_ = free_loopback_port();
      // -w waits until the server is ready, so the tests can connect straight away; -k keeps the
      // Unix socket inside the temporary directory.
      auto start = run({PG_BIN_DIR "/pg_ctl", "-D", data(), "-l", (dir_.path() / "log").string(), "-w", "-o",
                        "-p " + std::to_string(port_) + " -k " + dir_.path().string() +
                            " -c listen_addresses=127.0.0.1",
                        "start"});
      // A later attempt that succeeds does not clear this text, so running() tells the outcome and
      // error() only explains a failure.
      if (start.status != 0) error_ = "pg_ctl start: " + start.out + start.err;
      else running_ = true;
    }
  }
  ~PrivatePostgres() {
    // Runs before the members are destroyed, and -w waits for the end, so the server is gone
    // before dir_ goes. "fast" disconnects clients instead of waiting for them.
    if (running_) run({PG_BIN_DIR "/pg_ctl", "-D", data(), "-m", "fast", "-w", "stop"});
  }
  const std::string& error() const { return error_; }
  bool running() const { return running_; }
  int port() const { return port_; }
  static constexpr const char* kPassword = "Adm1n-Pass";

 private:
  std::string data() const { return (dir_.path() / "data").string(); }
  // Takes the program as the first element. As root the whole list follows runuser's "--", so the
  // program's own options are not read as runuser's.
  plat::testing::ProcessResult run(std::vector<std::string> argv) {
    if (::geteuid() == 0) {
      argv.insert(argv.begin(), {"-u", "postgres", "--"});
      return plat::testing::run_process("/usr/sbin/runuser", argv);
    }
    const std::string program = argv.front();
    argv.erase(argv.begin());
    return plat::testing::run_process(program, argv);
  }
  plat::testing::TempDir dir_;
  int port_ = 0;
  bool running_ = false;
  std::string error_;
};

class ProvisionPostgres : public ::testing::Test {
 protected:
  // One server serves the whole suite, so what a test changes in it is there for the next.
  static void SetUpTestSuite() { pg_ = new PrivatePostgres(); }
  static void TearDownTestSuite() { delete pg_; }
  // A fatal failure here skips the test body, so each test reports why the server did not start
  // instead of a connection error.
  void SetUp() override { ASSERT_TRUE(pg_->running()) << pg_->error(); }
  std::string conninfo(const std::string& extra) const {
    return "host=127.0.0.1 port=" + std::to_string(pg_->port()) + " user=admin dbname=postgres " + extra;
  }
  static PrivatePostgres* pg_;
};
PrivatePostgres* ProvisionPostgres::pg_ = nullptr;

// Each case fails while connecting, before any statement is sent, and the server's or client's own
// message must reach the caller.
TEST_F(ProvisionPostgres, ConnectionAndAuthenticationFailuresEndTheRun) {
  plat::testing::TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv no_pw("PGPASSWORD", std::nullopt);
  struct Case { std::string conninfo; std::string expected; };
  // In order: a wrong password, none at all, TLS demanded from a server without it, and a port
  // just released on which nothing should listen.
  const Case cases[] = {
      {conninfo("password=Not-The-Password"), "password authentication failed for user \"admin\""},
      {conninfo(""), "no password supplied"},
      {conninfo(std::string("password=") + PrivatePostgres::kPassword + " sslmode=require"),
       "server does not support SSL"},
      {"postgresql://admin:x@127.0.0.1:" + std::to_string(free_loopback_port()) + "/postgres", "Connection refused"},
  };
  for (const auto& c : cases) {
    auto r = tw::run_provision(c.conninfo, "claude_lumen", false);
    ASSERT_FALSE(r) << c.conninfo;
    EXPECT_NE(r.error().message().find(c.expected), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("Not-The-Password"), std::string::npos);
  }
}

TEST_F(ProvisionPostgres, AuthenticatesFromTheEnvironment) {
  // A plain PostgreSQL server knows neither the catalog statements nor USE: the run gets as far as
  // USE, which proves the login worked.
  ScopedEnv pw("PGPASSWORD", PrivatePostgres::kPassword);
  auto r = tw::run_provision(conninfo(""), "claude_lumen", false);
  ASSERT_FALSE(r);
  // rfind from position 0 tests for a prefix: the fixed text followed by the start of the server's
  // message.
  EXPECT_EQ(r.error().message().rfind("Failed to USE polytarn: syntax error", 0), 0u) << r.error().message();
}

}  // namespace
