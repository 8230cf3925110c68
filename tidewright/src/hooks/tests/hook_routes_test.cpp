/*
 * Checks HTTP hook handling layer by layer, without a connection. A request head is parsed first
 * and its body length worked out; decide_on_head then either answers at once or asks for the body.
 * answer_hook_body parses that body and passes the event to handle_hook, which combines it with
 * the headers and puts the record in the queue. Tests that look at records pop them in the order
 * they were pushed. The route supplies the event name when the body gives none.
 */
#include <gtest/gtest.h>

#include "tidewright/src/hooks/hook_routes.hpp"
#include "tidewright/src/hooks/tests/log_capture.hpp"

namespace tw {
namespace {

// Reports a head that does not parse and returns an empty one, so the caller's later checks can
// still run.
http::RequestHead head_of(const std::string& text) {
  auto head = http::parse_request_head(text);
  EXPECT_TRUE(head.has_value()) << text;
  return head ? *head : http::RequestHead{};
}

TEST(HttpMessage, RequestHeadsAndFraming) {
  const std::string text =
      "POST /hook/tool?x=1 HTTP/1.1\r\nHost: localhost:9876\r\ncontent-length:  12 \r\n"
      "X-Claude-Session-Id: first\r\nx-claude-session-id: second\r\n\r\n";
  // The result is the offset just past the blank line, which is where a body would begin.
  EXPECT_EQ(http::find_head_end(text), text.size());
  // Bare line feeds end lines too: 15 bytes for the request line, 8 for the Host line and 1 for
  // the blank line make 24, the offset of "rest".
  EXPECT_EQ(http::find_head_end("GET / HTTP/1.1\nHost: a\n\nrest"), 24u);
  EXPECT_EQ(http::find_head_end("GET / HTTP/1.1\r\nHost: a\r\n"), std::string::npos);
  auto head = head_of(text);
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.path(), "/hook/tool");
  // Header names match in either case, and of two headers with the same name the first counts.
  EXPECT_EQ(*http::find_header(head.headers, "X-CLAUDE-SESSION-ID"), "first");
  EXPECT_TRUE(head.keep_alive());
  // The spaces on both sides of the number are dropped before it is read.
  EXPECT_EQ(http::body_length(head)->length, 12u);

  // In order: no version, a full URL as target, a version that is not HTTP/1.x, a space in a
  // header name, a folded line and a control byte in a value.
  for (const char* bad : {"GET /\r\n\r\n", "GET http://x/ HTTP/1.1\r\n\r\n", "GET / HTTP/2.0\r\n\r\n",
                          "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "GET / HTTP/1.1\r\n folded\r\n\r\n",
                          "GET / HTTP/1.1\r\nA: b\x01\r\n\r\n"}) {
    EXPECT_FALSE(http::parse_request_head(bad).has_value()) << bad;
  }
  // These heads parse, and only body_length refuses them. Two lengths, or a length beside chunked,
  // would leave it open where the body ends and the next request begins; a negative length or an
  // unsupported coding gives no usable end.
  for (const char* bad_framing :
       {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"}) {
    EXPECT_FALSE(http::body_length(head_of(bad_framing)).has_value()) << bad_framing;
  }
  // HTTP/1.0 closes unless told otherwise, whereas HTTP/1.1 stays open until a Connection header
  // says close, in upper or lower case.
  EXPECT_FALSE(head_of("GET / HTTP/1.0\r\n\r\n").keep_alive());
  EXPECT_FALSE(head_of("GET / HTTP/1.1\r\nConnection: Close\r\n\r\n").keep_alive());
}

TEST(HttpMessage, OneHostHeaderAtMost) {
  // A second Host fails the whole head, whether it repeats the first, differs from it or follows
  // an empty one. Otherwise two readers of the same request could each pick a different host.
  const std::pair<const char*, bool> cases[] = {
      {"GET /health HTTP/1.1\r\nHost: localhost:9876\r\n\r\n", true},
      {"GET /health HTTP/1.1\r\n\r\n", true},  // a missing host is the host check's to refuse
      {"GET /health HTTP/1.1\r\nHost: localhost:9876\r\nHost: localhost:9876\r\n\r\n", false},
      {"GET /health HTTP/1.1\r\nHost: localhost:9876\r\nhOST: evil.example\r\n\r\n", false},
      {"GET /health HTTP/1.1\r\nHost: evil.example\r\nX-A: 1\r\nHost: localhost:9876\r\n\r\n", false},
      {"GET /health HTTP/1.0\r\nHost:\r\nHost: localhost:9876\r\n\r\n", false},
  };
  for (const auto& [request, accepted] : cases) {
    EXPECT_EQ(http::parse_request_head(request).has_value(), accepted) << request;
  }
}

TEST(HttpMessage, ChunkedBodiesAcrossReads) {
  const std::string wire = "5;ext=1\r\nhello\r\n7\r\n, world\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  // Fed one byte at a time, as the slowest peer would send it.
  http::ChunkedDecoder decoder;
  std::string body;
  std::size_t fed = 0;
  while (!decoder.done() && fed < wire.size()) {
    // feed() returns how many bytes it took, and the position moves by that number. The decoder
    // has to carry a half-read size line or chunk over to the next call.
    auto used = decoder.feed(std::string_view(wire).substr(fed, 1), body);
    ASSERT_TRUE(used.has_value());
    fed += *used;
  }
  EXPECT_TRUE(decoder.done());
  EXPECT_EQ(body, "hello, world");
  // The chunk extension and the trailer are consumed but kept out of the body. Decoding stops
  // right after the trailer's blank line, so the bytes of a following request stay untouched.
  EXPECT_EQ(wire.substr(fed), "NEXT");

  // "zz" is not hexadecimal, "X" stands where the line end after three data bytes must be, and
  // eighteen F digits need 72 bits, more than a 64-bit size can hold.
  for (const char* bad : {"zz\r\n", "3\r\nabcX\r\n", "FFFFFFFFFFFFFFFFFF\r\n"}) {
    http::ChunkedDecoder d;
    std::string out;
    EXPECT_FALSE(d.feed(bad, out).has_value()) << bad;
  }
}

struct HeadCase {
  const char* request;
  int status;  // 0: the body is to be read
  // Null means that the answer must carry no Allow header.
  const char* allow;
};

TEST(HookRoutes, AnswersDecidedOnTheHead) {
  // The cases also fix the order of the checks. A wrong Host gives 403 even for an unknown path,
  // an unknown path gives 404, and a wrong method gives 405 before the missing content type is
  // looked at. The port must be present and match. JSON types are accepted in any case, with
  // parameters or with a +json ending.
  const HeadCase cases[] = {
      {"GET /health HTTP/1.1\r\nHost: 127.0.0.1:9876\r\n\r\n", 200, nullptr},
      {"HEAD /health HTTP/1.1\r\nHost: LOCALHOST:9876\r\n\r\n", 200, nullptr},
      {"GET /health HTTP/1.1\r\nHost: [::1]:9876\r\n\r\n", 200, nullptr},
      {"POST /health HTTP/1.1\r\nHost: localhost:9876\r\n\r\n", 405, "GET,HEAD"},
      {"GET /hook/tool HTTP/1.1\r\nHost: localhost:9876\r\n\r\n", 405, "POST"},
      {"DELETE /hook/stop HTTP/1.1\r\nHost: localhost:9876\r\n\r\n", 405, "POST"},
      {"POST /hook/tools HTTP/1.1\r\nHost: localhost:9876\r\n\r\n", 404, nullptr},
      {"POST /hook/tool/ HTTP/1.1\r\nHost: localhost:9876\r\n\r\n", 404, nullptr},
      {"POST /hook/tool HTTP/1.1\r\nHost: localhost:9876\r\n\r\n", 415, nullptr},
      {"POST /hook/tool HTTP/1.1\r\nHost: localhost:9876\r\nContent-Type: text/plain\r\n\r\n", 415, nullptr},
      {"POST /hook/tool HTTP/1.1\r\nHost: localhost:9876\r\nContent-Type: application/jsonx\r\n\r\n", 415, nullptr},
      {"POST /hook/tool HTTP/1.1\r\nHost: localhost:9876\r\nContent-Type: application/json\r\n\r\n", 0, nullptr},
      {"POST /hook/tool HTTP/1.1\r\nHost: localhost:9876\r\nContent-Type: Application/JSON; charset=utf-8\r\n\r\n", 0,
       nullptr},
      {"POST /hook/stop HTTP/1.1\r\nHost: localhost:9876\r\nContent-Type: application/vnd.x+json\r\n\r\n", 0, nullptr},
      // A page that rebinds its own name to 127.0.0.1 still sends that name; other ports are refused too.
      {"POST /hook/tool HTTP/1.1\r\nHost: evil.example:9876\r\nContent-Type: application/json\r\n\r\n", 403, nullptr},
      {"GET /health HTTP/1.1\r\nHost: localhost:9877\r\n\r\n", 403, nullptr},
      {"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n", 403, nullptr},
      {"GET /health HTTP/1.1\r\n\r\n", 403, nullptr},
      {"GET /nowhere HTTP/1.1\r\nHost: 127.0.0.2:9876\r\n\r\n", 403, nullptr},
  };
  for (const auto& c : cases) {
    const HeadDecision d = decide_on_head(head_of(c.request), 9876);
    EXPECT_EQ(d.response ? d.response->status : 0, c.status) << c.request;
    if (c.status == 415) {
      EXPECT_EQ(d.response->body, "Expected request with `Content-Type: application/json`");
    }
    const std::string* allow = d.response ? http::find_header(d.response->headers, "Allow") : nullptr;
    // Both sides turn null into an empty text, so an unexpected Allow header fails just as a
    // missing one does.
    EXPECT_EQ(allow ? *allow : "", c.allow ? c.allow : "") << c.request;
  }
}

TEST(HookRoutes, BodyRules) {
  HookProcessor processor;
  HookRecordQueue queue;
  const HookState state{&processor, &queue};
  struct Case {
    std::string body;
    int status;
    std::string text;  // expected start of the answer's body
  };
  // 400 means the text is not JSON, 422 that it is JSON of the wrong shape. Nesting shows the
  // border: 127 arrays parse and fail on the type of the first element, while 128 pass the
  // recursion limit and fail as JSON. In {"session_id":5} the 5 is the fifteenth character, hence
  // column 15.
  const Case cases[] = {
      {"{}", 200, ""},
      {"{\"hook_event_name\":\"SessionStart\",\"extra\":{\"x\":[1]}} \t\r\n", 200, ""},
      {R"(["SessionStart","s-from-array"])", 200, ""},
      {"{\"session_id\":", 400, "Failed to parse the request body as JSON: "},
      {"{} x", 400, "Failed to parse the request body as JSON: "},
      {"", 400, "Failed to parse the request body as JSON: "},
      {std::string(127, '[') + std::string(127, ']'), 422,
       "Failed to deserialize the JSON body into the target type: [0]: invalid type: sequence"},
      {std::string(128, '[') + std::string(128, ']'), 400, "Failed to parse the request body as JSON: recursion limit"},
      {R"({"session_id":5})", 422,
       "Failed to deserialize the JSON body into the target type: session_id: invalid type: integer `5`, expected a "
       "string at line 1 column 15"},
      {R"({"hook_event_name":null})", 422, "Failed to deserialize the JSON body into the target type: hook_event_name: "},
      {R"({"tool_output":{"a":1}})", 422, "Failed to deserialize the JSON body into the target type: tool_output: "},
      {R"({"session_id":"a","session_id":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `session_id`"},
      {R"("SessionStart")", 422, "Failed to deserialize the JSON body into the target type: invalid type: string"},
      {"null", 422, "Failed to deserialize the JSON body into the target type: invalid type: null"},
  };
  for (const auto& c : cases) {
    // The "SessionStart" passed here is the route's event name, which is why even {} yields a
    // session record.
    const http::Response r = answer_hook_body(state, {}, "SessionStart", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << c.body << " -> " << r.body;
  }
  // Three accepted bodies, three session records; the array form's second field is the session id.
  ASSERT_EQ(queue.size(), 3u);
  queue.try_pop();
  queue.try_pop();
  EXPECT_EQ(queue.try_pop()->get_if<SessionRecord::Session>()->session_id, "s-from-array");
}

TEST(HookRoutes, HeadersAndTheBodyNameTheEvent) {
  HookProcessor processor;
  HookRecordQueue queue;
  const HookState state{&processor, &queue};
  // The lower-case name shows that lookup ignores case here as well. The empty email is a present
  // value and must reach the record as "".
  const http::Headers headers{{"x-claude-session-id", "hdr-session"},
                              {"X-Claude-Project-Dir", "/home/d\xc3\xa9v/proj"},  // not ASCII: counts as absent
                              {"X-Claude-User-Email", ""}};
  handle_hook(state, headers, HookEvent{}, "SessionStart");
  HookEvent named_end;
  named_end.hook_event_name = "SessionEnd";
  named_end.session_id = "body-session";
  // The event's own name wins over the route's, so this gives an "end" record. An empty project
  // directory stays empty, unlike an absent one, which becomes ".".
  handle_hook(state, {{"X-Claude-Project-Dir", ""}}, named_end, "SessionStart");

  auto start = *queue.try_pop()->get_if<SessionRecord::Session>();
  EXPECT_EQ(start.event_type, "start");
  EXPECT_EQ(start.session_id, "hdr-session");
  EXPECT_EQ(start.project_path, ".");
  EXPECT_EQ(start.user_id, "");
  auto end = *queue.try_pop()->get_if<SessionRecord::Session>();
  EXPECT_EQ(end.event_type, "end");
  EXPECT_EQ(end.session_id, "body-session");
  EXPECT_EQ(end.project_path, "");
  EXPECT_EQ(end.user_id, "unknown");
}

TEST(HookRoutes, FullQueueDropsWithAWarning) {
  HookProcessor processor;
  HookRecordQueue queue(2);
  const HookState state{&processor, &queue};
  testing::LogCapture log;
  // The third call finds two records waiting and drops its own instead of waiting for room. The
  // exact log text below shows that the first two calls logged nothing.
  for (int i = 0; i < 3; ++i) handle_hook(state, {}, HookEvent{}, "SessionStart");
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(log.text(), "[warning] Hook record channel full, dropping record: no available capacity\n");
  // The queue still holds two records, so it is now full and closed at once, and the warning must
  // give closed as the reason.
  queue.close();
  handle_hook(state, {}, HookEvent{}, "SessionStart");
  EXPECT_NE(log.text().find("dropping record: channel closed"), std::string::npos);
  EXPECT_EQ(HookRecordQueue().capacity(), 4096u);
}

}  // namespace
}  // namespace tw
