// Every input that reaches tidewright from outside the process, each fed what a careless or hostile
// peer could send: more than any real input holds, an input without end, silence, a pipe or a
// device where a file belongs, control characters, and a file another account could have written.
// Each row must end with a clear error (or its normal outcome) within its time, under a cap on the
// address space of the process that reads it, print no raw control character and forge no line; the
// hook receiver must then answer its next request.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/text/shown_text.hpp"
#include "tidewright/src/app/tests/background_program.hpp"
#include "tidewright/src/app/tests/bounded_run.hpp"
#include "tidewright/src/auth/http_client.hpp"
#include "tidewright/src/auth/tests/auth_server.hpp"
#include "tidewright/src/auth/user_management.hpp"
#include "tidewright/src/hooks/tests/loopback_peer.hpp"
#include "tidewright/src/provision/run_provision.hpp"
#include "tidewright/src/provision/tests/pg_gateway.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plat::testing::TempDir;
using tw::testing::BoundedOutcome;

namespace {

// The address space a tidewright process may use: the threads of its runtime and hook receiver
// reserve much of it at start, far less than any of the unbounded cases once took.
constexpr std::size_t kProgramAddressSpace = std::size_t{3} << 30;
// What a row run inside a child of this test may use beyond what the test process holds already.
constexpr std::size_t kChildExtraAddressSpace = std::size_t{1} << 30;
constexpr auto kRowTime = 30s;

// A line that a peer forged so that it reads like one of ours.
constexpr const char* kForgedLine = "2099-01-01T00:00:00.000000Z  info tidewright: Hooks removed";
// Text with a line break, the forged line and terminal escapes.
std::string hostile_text() { return std::string("nope\n") + kForgedLine + "\r\x1b[2J\x1b]0;owned\x07"; }

// The output shows no raw control character but line feeds, and no line of it was forged.
void expect_clean_output(const std::string& text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\n') {
      ADD_FAILURE() << "raw control character " << static_cast<int>(u) << " in:\n" << text.substr(0, 4096);
      return;
    }
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind("2099-", 0), 0u) << line;
}

struct Expectation {
  int status = 1;
  std::vector<std::string> says;
  std::chrono::milliseconds within = kRowTime;
};

void expect_outcome(const BoundedOutcome& r, const Expectation& e) {
  const std::string all = r.out + r.err;
  EXPECT_FALSE(r.timed_out) << "still running after " << r.elapsed.count() << " ms:\n" << all.substr(0, 4096);
  EXPECT_LE(r.elapsed, e.within);
  EXPECT_EQ(r.status, e.status) << all.substr(0, 8192);
  for (const auto& s : e.says) {
    EXPECT_NE(all.find(s), std::string::npos) << "want: " << s << "\n" << all.substr(0, 8192);
  }
  EXPECT_LT(all.size(), std::size_t{1} << 20) << "printed " << all.size() << " bytes";
  expect_clean_output(all);
}

// A home directory of its own per row, and the program run in it.
struct Home {
  TempDir dir;
  fs::path operator/(const std::string& rel) const { return dir.path() / rel; }
  std::map<std::string, std::string> env() const {
    return {{"HOME", dir.path().string()}, {"USER", "tester"}, {"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin"},
            {"LANG", "C.UTF-8"}};
  }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((*this / rel).parent_path());
    ASSERT_TRUE(plat::write_file(*this / rel, text, 0600));
  }
  BoundedOutcome tidewright(const std::vector<std::string>& args, const std::string& input = "") const {
    std::string stdin_path = "/dev/null";
    if (!input.empty()) {
      stdin_path = (*this / "answers.txt").string();
      EXPECT_TRUE(plat::write_file(stdin_path, input));
    }
    return tw::testing::run_program_bounded(TIDEWRIGHT_BIN, args, env(), dir.path().string(), kProgramAddressSpace,
                                            kRowTime + 10s, stdin_path);
  }
};

// Runs `work` in a child of this test under the address-space cap; what it prints is the outcome.
BoundedOutcome in_child(const std::function<int()>& work) {
  return tw::testing::run_bounded(work, tw::testing::own_address_space() + kChildExtraAddressSpace, kRowTime + 10s);
}

// What stands at a path where a file is read.
enum class Hostile { Fifo, Device, Huge, OtherAccount, WritableByOthers };

void place(const fs::path& path, Hostile kind, const std::string& valid_text = "") {
  fs::create_directories(path.parent_path());
  switch (kind) {
    case Hostile::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Hostile::Device: fs::create_symlink("/dev/zero", path); break;
    case Hostile::Huge: {
      // Sparse: the size is there, the disk space is not.
      std::ofstream(path) << valid_text;
      fs::resize_file(path, std::uintmax_t{4} << 30);
      break;
    }
    case Hostile::OtherAccount:
      ASSERT_TRUE(plat::write_file(path, valid_text, 0666));
      ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      break;
    case Hostile::WritableByOthers:
      ASSERT_TRUE(plat::write_file(path, valid_text, 0666));
      ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
      break;
  }
}

// Another account can be made the owner of a file only by root.
bool can_switch_accounts() { return ::geteuid() == 0 && ::getpwuid(65534) != nullptr; }

const char* why_refused(Hostile kind) {
  switch (kind) {
    case Hostile::Fifo:
    case Hostile::Device: return ": not a regular file";
    case Hostile::Huge: return ": larger than ";
    default: return ": bad owner or permissions";
  }
}

const std::string kCredentials =
    R"({"server_url":"https://s","pgwire_host":"h","pgwire_port":5432,"flight_url":"grpc://127.0.0.1:1",)"
    R"("auth_token":"t","topic_tokens":{"claude_prompts":"k"}})";

// One of tidewright's own files, or a file of the assistants it reads, holding `kind`.
void file_row(const std::string& rel, Hostile kind, const std::vector<std::string>& args, Expectation expectation,
              const std::string& valid_text = "") {
  if ((kind == Hostile::OtherAccount) && !can_switch_accounts()) {
    GTEST_SKIP() << "giving a file to another account needs root and the account nobody";
  }
  Home home;
  place(home / rel, kind, valid_text);
  if (expectation.status != 0) {
    expectation.says.push_back("Failed to read " + (home / rel).string() + why_refused(kind));
  }
  expect_outcome(home.tidewright(args), expectation);
}

// ---- the hook receiver ----

using tw::testing::exchange;

int connect_to(std::uint16_t port) {
  const int fd = tw::testing::connect_peer(port);
  EXPECT_GE(fd, 0);
  return fd;
}

std::string request(std::uint16_t port, const std::string& text) { return tw::testing::round_trip(port, text); }

std::string post(std::uint16_t port, const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// `tidewright watch` on a port of its own, for the hook rows.
struct Watching {
  Home home;
  Background program;
  std::uint16_t port = 0;

  Watching() {
    home.write(".tidewright/config.toml", "[collector]\nhooks_port = 0\n");
    fs::create_directories(home / ".claude/projects");
    program = Background::start(home.dir.path(), {"--dry-run", "watch"});
    EXPECT_TRUE(program.wait_for_output("(local stats only)")) << program.out();
    std::smatch m;
    const std::string out = program.out();
    static const std::regex listening("listening on 127\\.0\\.0\\.1:(\\d+)");
    if (std::regex_search(out, m, listening)) port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  ~Watching() {
    ::kill(program.pid, SIGINT);
    EXPECT_EQ(program.wait(), 0);
  }
  // The peak of the process's resident memory so far, in bytes.
  std::size_t peak_memory() const {
    std::ifstream status("/proc/" + std::to_string(program.pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
  }
  std::string log() const { return plat::read_file(home / ".tidewright/logs/tidewright.log").value_or(""); }
  void expect_answers_next_request() const {
    EXPECT_EQ(status_line(request(port, "GET /health HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                            "\r\nConnection: close\r\n\r\n")),
              "HTTP/1.1 200 OK");
  }
};

// Runs `send` as the account nobody when the test can switch to it, else as this account.
void as_another_account(const std::function<void()>& send) {
  if (!can_switch_accounts()) {
    send();
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    send();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void hook_huge_calls() {
  Watching w;
  ASSERT_NE(w.port, 0);
  // 2 MB commands, and ids of 40 KB, within the 2 MiB a body may have.
  const std::string command(2'000'000, 'c'), id(40'000, 'i');
  const std::string body = R"({"hook_event_name":"PostToolUse","tool_name":"Bash","session_id":")" + id +
                           R"(","tool_use_id":")" + id + R"(","tool_input":{"command":")" + command + R"("}})";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(status_line(request(w.port, post(w.port, "/hook/tool", body))), "HTTP/1.1 200 OK") << i;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, kRowTime);
  // Each call keeps kilobytes: 300 calls of 2 MB once kept 600 MB.
  EXPECT_LT(w.peak_memory(), std::size_t{300} << 20);
  w.expect_answers_next_request();
}

void hook_endless_body() {
  Watching w;
  ASSERT_NE(w.port, 0);
  const int fd = connect_to(w.port);
  std::string head = "POST /hook/tool HTTP/1.1\r\nHost: localhost:" + std::to_string(w.port) +
                     "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  std::string reply;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 20s) {
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      reply = exchange(fd, "", 2s);
      break;
    }
  }
  ::close(fd);
  EXPECT_EQ(status_line(reply), "HTTP/1.1 413 Payload Too Large");
  EXPECT_NE(reply.find("length limit exceeded"), std::string::npos);
  w.expect_answers_next_request();
}

void hook_silent_peer() {
  Watching w;
  ASSERT_NE(w.port, 0);
  // Peers that connect and say nothing, or stop inside a head, hold no serving thread.
  std::vector<int> silent;
  for (int i = 0; i < 64; ++i) silent.push_back(connect_to(w.port));
  const std::string half = "POST /hook/tool HTTP/1.1\r\nHost: local";
  ::send(silent.back(), half.data(), half.size(), MSG_NOSIGNAL);
  w.expect_answers_next_request();
  for (int fd : silent) ::close(fd);
}

void hook_control_characters() {
  Watching w;
  ASSERT_NE(w.port, 0);
  const std::string name = hostile_text();
  std::string escaped_name;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      escaped_name += buf;
    } else {
      escaped_name += c;
    }
  }
  const std::uint16_t port = w.port;
  as_another_account([&] {
    EXPECT_EQ(status_line(request(port, post(port, "/hook/tool", R"({"hook_event_name":")" + escaped_name + "\"}"))),
              "HTTP/1.1 200 OK");
  });
  const auto logged_before = w.log().size();
  // Names of 2 MB: each logged line is cut.
  const std::string long_name(2'000'000, 'n');
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(status_line(request(port, post(port, "/hook/tool", R"({"hook_event_name":")" + long_name + "\"}"))),
              "HTTP/1.1 200 OK");
  }
  w.expect_answers_next_request();
  ::usleep(200'000);
  const std::string log = w.log();
  EXPECT_LT(log.size() - logged_before, std::size_t{1} << 20);
  EXPECT_NE(log.find("Unknown hook event: nope\\n2099-01-01T00:00:00.000000Z  info tidewright: Hooks removed\\r"
                     "\\x1B[2J\\x1B]0;owned\\x07"),
            std::string::npos)
      << log.substr(0, 4096);
  EXPECT_NE(log.find(" [cut: 2000000 bytes in all]"), std::string::npos);
  expect_clean_output(log);
  expect_clean_output(w.program.out());
  struct stat st {};
  ASSERT_EQ(::stat((w.home / ".tidewright/logs/tidewright.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- the account API, through `tidewright setup` ----

std::string setup_answers(const tw::testing::AuthServer& server) {
  return server.base_url() + "\nlocalhost\ngrpc://flight:1\n" + server.ca_path().string() + "\nsweep@example.com\n";
}

void account_row(const nlohmann::json& config, Expectation expectation) {
  tw::testing::AuthServer server;
  ASSERT_TRUE(server.ready());
  server.configure(config);
  Home home;
  expect_outcome(home.tidewright({"setup"}, setup_answers(server)), expectation);
}

// The account made through a client with limits of the test's own, against a server answering the
// first request as `csrf_answer` says.
void account_with_limits(const char* csrf_answer, const std::function<void(tw::HttpClientOptions&)>& limit,
                         Expectation expectation) {
  tw::testing::AuthServer server;
  ASSERT_TRUE(server.ready());
  server.configure({{"csrfAnswer", csrf_answer}});
  Home home;
  expect_outcome(in_child([&] {
                   ::setenv("HOME", home.dir.path().c_str(), 1);
                   tw::HttpClientOptions options;
                   options.ca_cert_path = server.ca_path();
                   limit(options);
                   auto client = tw::HttpClient::create(options);
                   if (!client) return 2;
                   auto account = tw::ensure_account(**client, server.base_url(), "sweep@example.com", {});
                   if (account) return 0;
                   std::printf("Error: %s\n", plat::shown_lines(account.error().report()).c_str());
                   return 1;
                 }),
                 std::move(expectation));
}

void account_silent() {
  account_with_limits("silent", [](tw::HttpClientOptions& o) { o.silence_limit = 1s; },
                      {1, {"the server sent nothing for 1 seconds"}, 10s});
}

// A server that sends a byte now and then, never finishing: given up on at the answer limit.
void account_trickle() {
  account_with_limits("trickle", [](tw::HttpClientOptions& o) { o.answer_limit = 1s; },
                      {1, {"the server did not finish its answer within 1 seconds"}, 10s});
}

// ---- the PostgreSQL server, through `tidewright provision` ----

void postgres_row(const nlohmann::json& rules, Expectation expectation) {
  tw::testing::PgGateway gateway(rules);
  ASSERT_TRUE(gateway.ready());
  Home home;
  expect_outcome(home.tidewright({"provision", gateway.connection_string()}), expectation);
}

// A server that takes connections into its backlog and never says a word.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  SilentListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

void postgres_silent_at_connect_string_timeout() {
  SilentListener silent;
  Home home;
  expect_outcome(home.tidewright({"provision", "host=127.0.0.1 port=" + std::to_string(silent.port) +
                                                   " user=admin password=pw dbname=x connect_timeout=2"}),
                 {1, {"did not complete the connection within 2 seconds"}, 8s});
}

void postgres_silent_at_connect_default() {
  SilentListener silent;
  expect_outcome(in_child([&] {
                   tw::PgLimits limits;
                   limits.connect_timeout = 1s;
                   auto r = tw::run_provision("postgresql://admin:pw@127.0.0.1:" + std::to_string(silent.port) + "/x",
                                              "claude_lumen", false, limits);
                   if (r) return 0;
                   std::printf("Error: %s\n", plat::shown_lines(r.error().report()).c_str());
                   return 1;
                 }),
                 {1, {"did not complete the connection within 1 seconds"}, 6s});
}

void postgres_silent_after_connect() {
  tw::testing::PgGateway gateway(
      nlohmann::json::array({{{"match", "vesperline_create_ducklake"}, {"silent", true}, {"onConnection", 1}}}));
  ASSERT_TRUE(gateway.ready());
  expect_outcome(in_child([&] {
                   tw::PgLimits limits;
                   limits.answer_timeout = 1s;
                   auto r = tw::run_provision(gateway.connection_string(), "claude_lumen", false, limits);
                   if (!r) return 1;
                   std::printf("tables created: %zu\n", r->tables_created.size());
                   return 0;
                 }),
                 {0,
                  {"Polytarn creation: the server did not answer the statement within 1 seconds",
                   "tables created: 11"},
                  8s});
}

struct Row {
  std::string input;
  std::string kind;
  std::function<void()> run;
};

std::vector<Row> rows() {
  const std::vector<std::string> status = {"status"};
  const std::vector<std::string> backfill = {"backfill"};
  const std::vector<std::string> install = {"install"};
  const std::string guidance = "No ingestion tokens configured.";
  const std::string huge_error(3 << 20, 'E');
  std::vector<Row> out = {
      {"config_toml", "fifo", [=] { file_row(".tidewright/config.toml", Hostile::Fifo, status, {}); }},
      {"config_toml", "device", [=] { file_row(".tidewright/config.toml", Hostile::Device, status, {}); }},
      {"config_toml", "huge", [=] { file_row(".tidewright/config.toml", Hostile::Huge, status, {}); }},
      {"config_toml", "another_account",
       [=] { file_row(".tidewright/config.toml", Hostile::OtherAccount, status, {1, {"chown "}}, "[user]\n"); }},
      {"config_toml", "writable_by_others",
       [=] {
         file_row(".tidewright/config.toml", Hostile::WritableByOthers, status, {1, {"chmod go-w"}}, "[user]\n");
       }},
      {"credentials_json", "fifo",
       [=] { file_row(".tidewright/credentials.json", Hostile::Fifo, backfill, {1, {guidance}}); }},
      {"credentials_json", "device",
       [=] { file_row(".tidewright/credentials.json", Hostile::Device, backfill, {1, {guidance}}); }},
      {"credentials_json", "huge",
       [=] { file_row(".tidewright/credentials.json", Hostile::Huge, backfill, {1, {guidance}}, kCredentials); }},
      {"credentials_json", "another_account",
       [=] {
         file_row(".tidewright/credentials.json", Hostile::OtherAccount, backfill, {1, {guidance, "chown "}},
                  kCredentials);
       }},
      {"credentials_json", "writable_by_others",
       [=] {
         file_row(".tidewright/credentials.json", Hostile::WritableByOthers, backfill, {1, {guidance, "chmod go-w"}},
                  kCredentials);
       }},
      {"claude_settings_json", "fifo", [=] { file_row(".claude/settings.json", Hostile::Fifo, install, {}); }},
      {"claude_settings_json", "device", [=] { file_row(".claude/settings.json", Hostile::Device, install, {}); }},
      {"claude_settings_json", "huge", [=] { file_row(".claude/settings.json", Hostile::Huge, install, {}, "{}"); }},
      {"state_json", "fifo", [=] { file_row(".tidewright/state.json", Hostile::Fifo, status, {}); }},
      {"state_json", "huge", [=] { file_row(".tidewright/state.json", Hostile::Huge, status, {}, "{}"); }},
      // A whole file of the assistant's that is a pipe is passed over; the backfill ends.
      {"claude_stats_cache", "fifo",
       [] {
         Home home;
         place(home / ".claude/stats-cache.json", Hostile::Fifo);
         expect_outcome(home.tidewright({"--dry-run", "backfill"}), {0, {}});
       }},
      {"hook_receiver", "huge", hook_huge_calls},
      {"hook_receiver", "endless", hook_endless_body},
      {"hook_receiver", "silent", hook_silent_peer},
      {"hook_receiver", "control_characters_from_another_account", hook_control_characters},
      {"account_api", "endless", [] { account_row({{"csrfAnswer", "endless"}}, {1, {"larger than 4194304 bytes"}}); }},
      {"account_api", "huge_error",
       [=] {
         account_row({{"signupOverride", {{"status", 400}, {"body", huge_error}}}},
                     {1, {"Registration failed: EEEE", "[cut: 3145728 bytes in all]"}});
       }},
      {"account_api", "control_characters",
       [] {
         account_row({{"signupOverride", {{"status", 400}, {"body", hostile_text()}}}},
                     {1, {"Registration failed: nope\\n2099-01-01T00:00:00.000000Z  info tidewright: Hooks removed"}});
       }},
      {"account_api", "silent", account_silent},
      {"account_api", "trickle", account_trickle},
      {"postgres", "endless_rows",
       [] {
         postgres_row(nlohmann::json::array({{{"match", "information_schema"}, {"endlessRows", true}}}),
                      {1, {"the server sent more than 100000 rows for one statement"}});
       }},
      {"postgres", "huge_error",
       [] {
         postgres_row(nlohmann::json::array({{{"match", "vesperline_create_ducklake"}, {"errorBytes", 64 << 20}}}),
                      {0, {"Polytarn creation: EEEE", "[cut: 67108864 bytes in all]"}});
       }},
      {"postgres", "control_characters",
       [] {
         postgres_row(nlohmann::json::array({{{"match", "USE "}, {"error", hostile_text()}}}),
                      {1, {"Failed to USE polytarn: nope\\n2099-01-01T00:00:00.000000Z  info tidewright: "
                           "Hooks removed"}});
       }},
      {"postgres", "silent_at_connect_with_connect_timeout", postgres_silent_at_connect_string_timeout},
      {"postgres", "silent_at_connect", postgres_silent_at_connect_default},
      {"postgres", "silent_after_connect", postgres_silent_after_connect},
  };
  return out;
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.input << " / " << row.kind; }

class OutsideInput : public ::testing::TestWithParam<Row> {};

TEST_P(OutsideInput, EndsClearlyWithinBounds) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(Sweep, OutsideInput, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return info.param.input + "_" + info.param.kind;
                         });

}  // namespace
