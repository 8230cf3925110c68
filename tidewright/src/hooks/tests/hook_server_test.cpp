/*
 * Drives the hook server through loopback connections and checks the reply bytes and the records
 * left in its queue. HookServerTest starts a server on a port the system picks, and post_to sends
 * it a request built by post. The limit and lifecycle tests start their own servers instead,
 * because they need special limits or test starting and stopping. They hold raw descriptors and
 * use read_until_closed to tell a silent connection from a closed one. Where a test sleeps or
 * polls, the server must reach some state before the next step, so those steps must keep their
 * order.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/fs/files.hpp"
#include "platform/testing/run_process.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/hooks/hook_server.hpp"
#include "tidewright/src/hooks/tests/log_capture.hpp"
#include "tidewright/src/hooks/tests/loopback_peer.hpp"

namespace tw {
namespace {

using testing::round_trip;

// EXPECT does not end the test, so after a failed connect the caller still gets -1 and its next
// send fails as well. The caller owns the descriptor and has to close it.
int connect_to(std::uint16_t port) {
  const int fd = testing::connect_peer(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// Content-Length is taken from the body, so the two can't disagree. Each line in `extra_headers`
// must end in CRLF, because the text is spliced in directly before the Connection header. Asking
// for close lets round_trip finish as soon as the server hangs up instead of waiting out its quiet
// period.
std::string post(const std::string& path, const std::string& body, const std::string& extra_headers = "",
                 std::uint16_t host_port = 0) {
  return "POST " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(host_port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra_headers + "Connection: close\r\n\r\n" + body;
}

class HookServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which is then read back for the requests. A failed
  // ASSERT here makes gtest skip the test body, so the tests may use `server` without checking it.
  void SetUp() override {
    auto started = HookServer::start(0);
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
    port = server->port();
  }
  // Puts the real port in the Host header too. A test that needs a wrong or repeated Host has to
  // build its own request text.
  std::string post_to(const std::string& path, const std::string& body, const std::string& headers = "") {
    return round_trip(port, post(path, body, headers, port));
  }

  std::unique_ptr<HookServer> server;
  std::uint16_t port = 0;
};

TEST_F(HookServerTest, EveryRouteWithClaudeCodeShapedCalls) {
  // Fallback values for the calls below: they fill in the session, project and user where the body
  // names none.
  const std::string headers =
      "X-Claude-Session-Id: 4f1c0a52-0000-4000-8000-000000000001\r\nX-Claude-Project-Dir: /home/dev/app\r\n"
      "X-Claude-User-Email: dev@example.com\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  EXPECT_EQ(post_to("/hook/tool",
                    R"({"session_id":"s1","transcript_path":"/t.jsonl","hook_event_name":"PostToolUse",)"
                    R"("tool_name":"Bash","tool_input":{"command":"make","description":"build"},)"
                    R"("tool_response":{"stdout":""},"tool_use_id":"toolu_01"})",
                    headers),
            ok);
  EXPECT_EQ(post_to("/hook/stop", R"({"last_assistant_message":"Done."})", headers), ok);
  EXPECT_EQ(post_to("/hook/prompt", R"({"prompt":"hello"})", headers), ok);
  // Sent without the headers on purpose, so that neither source names a session or a project.
  EXPECT_EQ(post_to("/hook/session-start", "{}", ""), ok);
  EXPECT_EQ(post_to("/hook/session-end", R"({"reason":"exit"})", headers), ok);
  EXPECT_EQ(post_to("/hook/subagent-start", R"({"agent_id":"a1","agent_type":"Explore"})", headers), ok);
  EXPECT_EQ(post_to("/hook/subagent-stop", R"({"agent_id":"a1"})", headers), ok);

  // The records come out in the order of the calls above, so these checks have to follow the same
  // sequence.
  HookRecordQueue& q = server->queue();
  ASSERT_EQ(q.size(), 6u);  // the prompt gives none
  // Copied, not pointed to: the result of try_pop is a temporary that ends with this statement,
  // and what get_if points at goes with it.
  auto tool = *q.try_pop()->get_if<SessionRecord::ToolCall>();
  // The body's session_id wins over the session header, which was sent with this call as well.
  EXPECT_EQ(tool.session_id, "s1");
  EXPECT_EQ(tool.tool_input_command, "make");
  EXPECT_EQ(tool.project_path, "/home/dev/app");
  EXPECT_EQ(tool.user_id, "dev@example.com");
  auto stop = *q.try_pop()->get_if<SessionRecord::Conversation>();
  // This body had no session_id, so the header's value is used.
  EXPECT_EQ(stop.session_id, "4f1c0a52-0000-4000-8000-000000000001");
  EXPECT_EQ(stop.content_text, "Done.");
  auto start = *q.try_pop()->get_if<SessionRecord::Session>();
  // With neither a body field nor a header, the session becomes "unknown" and the project path
  // ".".
  EXPECT_EQ(start.session_id, "unknown");
  EXPECT_EQ(start.project_path, ".");
  EXPECT_EQ(q.try_pop()->get_if<SessionRecord::Session>()->event_type, "end");
  EXPECT_EQ(q.try_pop()->get_if<SessionRecord::Subagent>()->agent_type, "Explore");
  EXPECT_EQ(q.try_pop()->get_if<SessionRecord::Subagent>()->agent_id, "a1");
}

TEST_F(HookServerTest, RefusalsOnTheWire) {
  const std::string host = "Host: localhost:" + std::to_string(port) + "\r\n";
  // A known route with the wrong method gives 405 and names the allowed one. The PUT to an unknown
  // path below gives 404 instead, so the path decides before the method does.
  EXPECT_EQ(round_trip(port, "GET /hook/tool HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"),
            "HTTP/1.1 405 Method Not Allowed\r\ncontent-length: 0\r\nallow: POST\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(round_trip(port, "HEAD /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"),
            "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(round_trip(port, "PUT /nothing HTTP/1.1\r\n" + host + "Content-Length: 3\r\nConnection: close\r\n\r\nabc"),
            "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");

  // Apart from the missing Content-Type this is a well-formed call with a two-byte body, so 415
  // can only come from the type check.
  const std::string no_type = "POST /hook/tool HTTP/1.1\r\n" + host + "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
  EXPECT_NE(round_trip(port, no_type).find("415 Unsupported Media Type\r\n"), std::string::npos);

  const std::string rebound = post("/hook/tool", "{}", "", port);
  // Everything from Content-Type onwards is reused from a valid request and the port is right, so
  // the host name alone causes the 403.
  const std::string foreign = "POST /hook/tool HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port) +
                              rebound.substr(rebound.find("\r\nContent-Type"));
  EXPECT_EQ(round_trip(port, foreign).substr(0, 24), "HTTP/1.1 403 Forbidden\r\n");

  // The column in the expected message counts from 1: the brace is column 1, the quoted key takes
  // 2 to 12, the colon is 13 and the offending digit 14.
  const std::string reply = post_to("/hook/tool", R"({"tool_name":1})");
  EXPECT_NE(reply.find("422 Unprocessable Entity"), std::string::npos);
  EXPECT_NE(reply.find("content-type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_NE(reply.find("\r\n\r\nFailed to deserialize the JSON body into the target type: tool_name: invalid type: "
                       "integer `1`, expected a string at line 1 column 14"),
            std::string::npos)
      << reply;
  EXPECT_EQ(round_trip(port, "GARBAGE\r\n\r\n").substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
  // Two identical Host headers are refused although each would be accepted alone. The request does
  // not ask for close, yet the reply announces it.
  EXPECT_EQ(round_trip(port, "GET /health HTTP/1.1\r\n" + host + host + "\r\n"),
            "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  // Nothing above may leave a record behind, including the 422 call, which got as far as having
  // its body parsed.
  EXPECT_EQ(server->queue().size(), 0u);
}

TEST_F(HookServerTest, KeepAlivePipeliningAndChunkedBodies) {
  // The numeric loopback address is accepted as a Host just as localhost is in the other tests.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string chunked_head =
      "POST /hook/session-start HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Three requests go out in one piece, so the server has to find where each one ends. Chunk sizes
  // are hexadecimal: 3 bytes, then b for 11, then 5, which join to {"session_id":"c1"}. A
  // miscounted chunk would shift the start of the last GET.
  const std::string requests = "GET /health HTTP/1.1\r\n" + host + "\r\n" + chunked_head +
                               "3\r\n{\"s\r\nb\r\nession_id\":\r\n5\r\n\"c1\"}\r\n0\r\n\r\n" +
                               "GET /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  // The replies come in request order, and only the last carries the close header, since only the
  // last request asked for it.
  EXPECT_EQ(round_trip(port, requests),
            "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"
            "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"
            "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(server->queue().try_pop()->get_if<SessionRecord::Session>()->session_id, "c1");

  // "zz" is not a hexadecimal number, so the body fails at its first chunk size.
  const std::string bad_chunk = round_trip(port, chunked_head + "zz\r\n");
  EXPECT_NE(bad_chunk.find("400 Bad Request"), std::string::npos);
  EXPECT_NE(bad_chunk.find("\r\n\r\nFailed to buffer the request body: invalid chunk size"), std::string::npos);

  std::string huge_chunks;
  // Each chunk holds 0x10000 = 65536 bytes. Thirty-two of them make exactly 2 MiB, the largest
  // body allowed, so the 33rd goes over. No Content-Length gives the size away beforehand; the
  // server has to add up the chunks.
  for (int i = 0; i < 33; ++i) huge_chunks += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  const std::string too_long = round_trip(port, chunked_head + huge_chunks + "0\r\n\r\n");
  EXPECT_NE(too_long.find("413 Payload Too Large"), std::string::npos);
  EXPECT_NE(too_long.find("\r\n\r\nFailed to buffer the request body: length limit exceeded"), std::string::npos);
}

TEST_F(HookServerTest, BodyLimitWithARealClient) {
  plat::testing::TempDir dir;
  // A JSON object of exactly 2 MiB, and one byte more.
  const std::size_t limit = 2 * 1024 * 1024;
  const std::string prefix = "{\"hook_event_name\":\"SessionStart\",\"pad\":\"";
  // The 2 taken off makes room for the closing quote and brace. The prefix is 41 bytes, so 2097109
  // x's give 41 + 2097109 + 2 = 2097152. The next line takes off 1 and so ends up one byte longer.
  const std::string at_limit = prefix + std::string(limit - prefix.size() - 2, 'x') + "\"}";
  const std::string over_limit = prefix + std::string(limit - prefix.size() - 1, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), limit);
  ASSERT_TRUE(plat::write_file(dir / "at.json", at_limit));
  ASSERT_TRUE(plat::write_file(dir / "over.json", over_limit));

  // The -w format prints a space and the status after the body, so one string shows both.
  // --noproxy keeps proxy settings in the environment from diverting the call, and --data-binary
  // sends the file unchanged, which the exact size depends on.
  auto curl = [&](const std::string& file) {
    return plat::testing::run_process(
        "/usr/bin/curl", {"-sS", "--noproxy", "*", "-w", " %{http_code}", "-H", "Content-Type: application/json",
                          "-H", "X-Claude-Session-Id: big", "--data-binary", "@" + (dir / file).string(),
                          "http://localhost:" + std::to_string(port) + "/hook/session-start"});
  };
  const auto at = curl("at.json");
  // The reply body is empty, which leaves just the space and the status from the -w format.
  EXPECT_EQ(at.out, " 200") << at.err;
  const auto over = curl("over.json");
  EXPECT_EQ(over.out, "Failed to buffer the request body: length limit exceeded 413") << over.err;
  // Only the body at the limit left a record. Its session comes from the header, as the JSON names
  // none.
  ASSERT_EQ(server->queue().size(), 1u);
  EXPECT_EQ(server->queue().try_pop()->get_if<SessionRecord::Session>()->session_id, "big");
}

// Reads until `fd` closes or `timeout_ms` passes without input; gives what arrived and whether it closed.
std::pair<std::string, bool> read_until_closed(int fd, int timeout_ms) {
  std::string got;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // The timeout starts afresh after each piece of input, so it bounds silence and not the total
  // time.
  while (::poll(&p, 1, timeout_ms) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed.
    if (n <= 0) return {got, true};
    got.append(buf, static_cast<std::size_t>(n));
  }
  return {got, false};
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE could
// end the test process. A partial send counts as failure.
bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string health_request(std::uint16_t port, bool close) {
  return "GET /health HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

TEST(HookServerLimits, ARequestMustArriveWithinItsDeadlineHoweverItTrickles) {
  HookServerLimits limits;
  limits.request_deadline = std::chrono::milliseconds(800);
  auto server = HookServer::start(0, limits);
  ASSERT_TRUE(server);
  const std::uint16_t port = (*server)->port();

  // A byte every 100 ms would keep any per-read limit happy; the deadline counts from the first byte.
  const int slow = connect_to(port);
  // 129 bytes at 100 ms each would take about 13 seconds, far beyond the 800 ms deadline, so the
  // text can't run out before the server should have closed.
  const std::string never_ending = "GET /health HTTP/1.1\r\nX-Pad: " + std::string(100, 'x');
  bool closed = false;
  for (std::size_t i = 0; i < never_ending.size() && !closed; ++i) {
    // The read doubles as the 100 ms pause between bytes. A failed send counts too, because the
    // close may show up there first.
    closed = !send_text(slow, never_ending.substr(i, 1)) || read_until_closed(slow, 100).second;
  }
  EXPECT_TRUE(closed);
  ::close(slow);

  // The deadline is per request: a keep-alive connection that is idle longer than it still serves.
  const int keep = connect_to(port);
  ASSERT_TRUE(send_text(keep, health_request(port, false)));
  // The connection stays open after this reply, so the call returns on 300 ms of silence. With the
  // sleep below, the connection idles for about 1300 ms, well over the 800 ms deadline.
  EXPECT_EQ(read_until_closed(keep, 300).first, "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(send_text(keep, health_request(port, true)));
  EXPECT_EQ(read_until_closed(keep, 5000), std::make_pair(std::string("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n"
                                                                        "connection: close\r\n\r\n"),
                                                            true));
  ::close(keep);
}

TEST(HookServerLimits, AtTheLimitTheOldestIdleConnectionGivesWay) {
  HookServerLimits limits;
  limits.threads = 1;
  limits.max_connections = 3;
  auto server = HookServer::start(0, limits);
  ASSERT_TRUE(server);
  const std::uint16_t port = (*server)->port();

  // Two connections inside a request and one idle fill the receiver.
  const int busy_a = connect_to(port);
  const int busy_b = connect_to(port);
  const int idle = connect_to(port);
  const std::string half = "GET /health HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n";
  ASSERT_TRUE(send_text(busy_a, half));
  ASSERT_TRUE(send_text(busy_b, half));
  // Gives the server time to read both half requests. If the new peer came earlier, the busy
  // connections could still look idle and one of them might be dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // A new peer is admitted in place of the idle one.
  const std::string ok_close = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  EXPECT_EQ(round_trip(port, health_request(port, true)), ok_close);
  // Closed without a single byte: an evicted idle connection gets no error reply.
  EXPECT_EQ(read_until_closed(idle, 5000), std::make_pair(std::string(), true));
  ::close(idle);

  // With every connection inside a request, a new peer waits until one ends; none is cut short.
  const int filler = connect_to(port);  // takes the freed place, inside a request too
  ASSERT_TRUE(send_text(filler, half));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The connect succeeds although the server is full, because the kernel completes the handshake
  // in the listen queue.
  const int waiting = connect_to(port);
  ASSERT_TRUE(send_text(waiting, health_request(port, true)));
  EXPECT_EQ(read_until_closed(waiting, 300), std::make_pair(std::string(), false));
  // Supplies the rest of the header section begun by `half`. The finished request is answered and
  // closed, and that makes room for `waiting`, whose request was sent earlier.
  ASSERT_TRUE(send_text(busy_a, "Connection: close\r\n\r\n"));
  EXPECT_EQ(read_until_closed(busy_a, 5000), std::make_pair(ok_close, true));
  EXPECT_EQ(read_until_closed(waiting, 5000), std::make_pair(ok_close, true));
  for (int fd : {busy_b, filler}) {
    ASSERT_TRUE(send_text(fd, "Connection: close\r\n\r\n"));
    EXPECT_EQ(read_until_closed(fd, 5000), std::make_pair(ok_close, true));
  }
  for (int fd : {busy_a, busy_b, waiting, filler}) ::close(fd);
}

TEST(HookServerLifecycle, BindFailureAndStopRequest) {
  // Must exist before the server starts, or the startup line checked below would be missed.
  testing::LogCapture log;
  auto first = HookServer::start(0);
  ASSERT_TRUE(first);
  const std::uint16_t taken = (*first)->port();
  EXPECT_EQ(log.text(), "[info] Hook collector listening on 127.0.0.1:" + std::to_string(taken) + "\n");

  // The port is still held by `first`, so binding fails. A default stop_token can never ask for a
  // stop, so returning at all shows that the failure ended the task.
  run_hook_task(taken, std::stop_token{});  // returns at once
  EXPECT_NE(log.text().find("[error] Failed to start hook server: Address already in use (os error 98)\n"),
            std::string::npos)
      << log.text();

  // The task serves until asked to stop, even with an idle connection open.
  (*first).reset();
  // The jthread hands its own stop token to the lambda, which is what request_stop below triggers.
  std::jthread task([taken](std::stop_token st) { run_hook_task(taken, st); });
  int idle = -1;
  // Waits up to about 2 seconds (100 tries of 20 ms) for the log line before connecting.
  // Connecting sooner could be refused, and connect_to would record that as a failure.
  for (int attempt = 0; attempt < 100 && idle < 0; ++attempt) {
    if (log.text().find("Hook server running on port " + std::to_string(taken) + " (local stats only)") !=
        std::string::npos) {
      idle = connect_to(taken);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_GE(idle, 0);
  // One answered call makes sure the connection is being served, then it idles.
  const std::string health = "GET /health HTTP/1.1\r\nHost: localhost:" + std::to_string(taken) + "\r\n\r\n";
  ASSERT_EQ(::send(idle, health.data(), health.size(), MSG_NOSIGNAL), static_cast<ssize_t>(health.size()));
  // Large enough for the whole 38-byte reply, so no leftover bytes should disturb the check for
  // end of stream below.
  char answer[128];
  ASSERT_GT(::recv(idle, answer, sizeof answer, 0), 0);
  task.request_stop();
  task.join();
  char byte;
  EXPECT_EQ(::recv(idle, &byte, 1, 0), 0);  // the server closed it
  ::close(idle);
}

TEST_F(HookServerTest, AcceptErrorsPauseTheListenerInsteadOfEndingIt) {
  testing::LogCapture log;
  // Opened before the limit drops, because client and server share one process and its descriptor
  // table. connect_to would not work later, since it opens a socket of its own.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // No descriptor is left for the server to accept with.
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit tight = old;
  // The limit is one above the highest number allowed. If the lowest free descriptor is 12, a
  // limit of 12 permits 0 to 11, which are all taken. Open descriptors keep working, and only the
  // soft limit changes, so it can be raised again.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Needs no accept by the server: the kernel finishes the handshake and leaves the connection in
  // the listen queue.
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  for (int i = 0; i < 200 && log.text().find("accept error") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Restored before the log is checked, so that the server can accept again.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_NE(log.text().find("[error] accept error: Too many open files (os error 24)\n"), std::string::npos);

  const std::string request = "GET /health HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  // Uses the connection that could not be accepted before. An answer shows that the listener
  // outlived the error and picked it up from the queue.
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char buf[256];
  pollfd p{client, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 10'000), 0);
  const ssize_t n = ::recv(client, buf, sizeof buf, 0);
  // A failed recv gives -1, which would become a huge length when cast; the clamp makes it an
  // empty string and a plain mismatch.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))).substr(0, 15), "HTTP/1.1 200 OK");
  ::close(client);
}

}  // namespace
}  // namespace tw
