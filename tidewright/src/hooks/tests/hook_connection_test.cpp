/*
 * Feeds request bytes to HookConnection as plain strings and checks the answer bytes, the number
 * of requests answered and the phase. receive() appends its answers to the caller's string, so one
 * string collects the whole exchange and can be compared at the end. An accepted hook body goes on
 * through the fixture's processor into its queue, where the test pops the record. A malformed or
 * oversized request ends the exchange, while a 404 leaves the connection open for the next
 * request.
 */
#include <gtest/gtest.h>

#include <string>

#include "tidewright/src/hooks/hook_connection.hpp"

namespace tw {
namespace {

using Phase = HookConnection::Phase;

class HookConnectionTest : public ::testing::Test {
 protected:
  // The connection gets pointers to the fixture's members, so it must not outlive the test. The
  // port has to match the Host lines in the requests, since a Host with another port is refused.
  HookConnection connection() { return HookConnection(HookConnectionSettings{HookState{&processor, &queue}, 9876}); }

  HookProcessor processor;
  HookRecordQueue queue;
};

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: localhost:9876\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n";
const std::string kOkClose = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

TEST_F(HookConnectionTest, PipelinedRequestsFedAByteAtATime) {
  const std::string body = R"({"session_id":"p1"})";
  const std::string wire = "\r\n" + kHealth +
                           "POST /hook/session-start HTTP/1.1\r\nHost: localhost:9876\r\nContent-Type: "
                           "application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body +
                           "GET /health HTTP/1.1\r\nHost: localhost:9876\r\nConnection: close\r\n\r\n";
  HookConnection c = connection();
  std::string out;
  EXPECT_EQ(c.phase(), Phase::Idle);
  c.receive("\r\n", out);
  EXPECT_EQ(c.phase(), Phase::Idle);  // blank lines begin no request
  // Starts at 2 because the leading blank line was already fed above.
  for (std::size_t i = 2; i < wire.size(); ++i) {
    const std::uint64_t before = c.answered();
    c.receive(wire.substr(i, 1), out);
    // The last byte is left out: it completes the request that asks for close, so the phase
    // becomes Closing, not Idle.
    if (i + 1 < wire.size()) {
      // Between requests the connection is idle again; inside one it is in a request.
      EXPECT_EQ(c.phase(), c.answered() > before ? Phase::Idle : Phase::InRequest) << i;
    }
  }
  EXPECT_EQ(c.answered(), 3u);
  EXPECT_EQ(c.phase(), Phase::Closing);
  EXPECT_EQ(out, kOk + kOk + kOkClose);
  EXPECT_EQ(queue.try_pop()->get_if<SessionRecord::Session>()->session_id, "p1");

  // Once closing, nothing more is served.
  c.receive(kHealth, out);
  EXPECT_EQ(out, kOk + kOk + kOkClose);
}

TEST_F(HookConnectionTest, RefusalsEndTheConnection) {
  struct Case {
    std::string request;
    std::string answer_start;
    Phase phase;
  };
  // The 431 case sends 71680 bytes of one header without ending the head. The 413 case is decided
  // from the declared length, 2097153 or one byte over 2 MiB, with a single body byte sent.
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\nHost: localhost:9876\r\nHost: localhost:9876\r\n\r\n" + kHealth,
       "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n", Phase::Lingering},
      {"GET /health HTTP/1.1\r\nHost: localhost:9876\r\nX: " + std::string(70 * 1024, 'x'),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", Phase::Lingering},
      {"POST /hook/tool HTTP/1.1\r\nHost: localhost:9876\r\nContent-Type: application/json\r\nContent-Length: "
       "2097153\r\n\r\n{",
       "HTTP/1.1 413 Payload Too Large\r\n", Phase::Lingering},
      // An answer known from the head alone skips a body of acceptable length and keeps the connection.
      {"PUT /nothing HTTP/1.1\r\nHost: localhost:9876\r\nContent-Length: 3\r\n\r\nabc" + kHealth,
       "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n" + kOk, Phase::Idle},
      {"GET /health HTTP/1.0\r\nHost: localhost:9876\r\n\r\n", kOkClose, Phase::Closing},
  };
  for (const auto& k : cases) {
    HookConnection c = connection();
    std::string out;
    c.receive(k.request, out);
    // The message shows only 80 characters so that the 70 KiB request does not flood the output.
    EXPECT_EQ(out.substr(0, k.answer_start.size()), k.answer_start) << k.request.substr(0, 80);
    EXPECT_EQ(c.phase(), k.phase) << k.request.substr(0, 80);
  }
}

}  // namespace
}  // namespace tw
