// The Flight writer against a real Flight server (Node, @grpc/grpc-js and apache-arrow) over TLS.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <iostream>
#include <mutex>
#include <thread>

#include "tidewright/src/ingestion/flight/tests/flight_test_server.hpp"
#include "tidewright/src/ingestion/flight/tests/run_on_pool.hpp"
#include "tidewright/src/ingestion/flight/tests/slow_link.hpp"
#include "tidewright/src/ingestion/flight/writer.hpp"
#include "tidewright/src/tables/record_batch_dispatch.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::FlightTestServer;
using testing::run_on_pool;
using testing::test_certificates;

// Collects the lines of the default logger.
class LogCapture {
 public:
  // Swapping the process-wide default logger means that lines from any pool thread land in the
  // sink. Debug level has to be set because a new spdlog logger starts at info, and several tests
  // wait for or compare debug lines.
  LogCapture() {
    sink_ = std::make_shared<Sink>();
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("flight-test", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  // Puts the earlier logger back, so captures have to end in the reverse order of their start; a
  // capture held in a loop body, for instance, sees the lines of its own round alone.
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  // Matches the level exactly, not "at least": asking for warn does not return errors. It hands
  // back a copy made under the lock, so a test can search it while pool threads go on logging.
  std::vector<std::string> lines(spdlog::level::level_enum level) const {
    std::lock_guard lock(sink_->lines_mutex);
    std::vector<std::string> out;
    for (const auto& [l, text] : sink_->lines) {
      if (l == level) out.push_back(text);
    }
    return out;
  }

 private:
  // The base class already serialises the calls to sink_it_ with its own mutex. The second mutex
  // is there for the reader: lines() takes it directly, and without it a push could reallocate the
  // vector during the copy.
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      // The payload is a view into spdlog's formatting buffer that ends with this call, hence the
      // copy into a string.
      lines.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
    mutable std::mutex lines_mutex;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

std::string ca_file() { return (test_certificates() / "ca.crt").string(); }

// The record depends on i alone, so a test can rebuild the expected row from its index. For i = 39
// that gives session-3, uuid-39, role assistant, model set (39 divides by 3) and 273 input tokens;
// for i = 40 it gives session-4, role user, no model and 280.
SessionRecord conversation(int i) {
  SessionRecord::Conversation c;
  c.session_id = "session-" + std::to_string(i / 10);
  c.message_uuid = "uuid-" + std::to_string(i);
  c.ts = *plat::utc_from_unix_millis(1'700'000'000'000 + i);
  c.msg_type = i % 2 == 0 ? "user" : "assistant";
  c.role = c.msg_type;
  // Mixes two-, three- and four-byte UTF-8 sequences with quotes and a newline. The emoji takes a
  // surrogate pair in the JavaScript peer, so a wrong byte length or a bad re-encoding shows up in
  // the comparison.
  c.content_text = "Message " + std::to_string(i) + " \u2014 caf\u00e9, \u65e5\u672c\u8a9e, \U0001F680 \"quoted\"\n";
  // Two of three records leave the model unset, which puts nulls and values side by side in one
  // column.
  if (i % 3 == 0) c.model = "model-x";
  c.input_tokens = i * 7;
  c.project_path = "/home/u/project";
  c.user_id = "u1";
  c.agent_source = "claude";
  return c;
}

// The error flag is true for odd i, so a short batch holds both values; row 1 is the one checked
// for true.
SessionRecord tool_call(int i) {
  SessionRecord::ToolCall t;
  t.session_id = "session-t";
  t.message_uuid = "m" + std::to_string(i);
  t.tool_use_id = "tool-" + std::to_string(i);
  t.ts = *plat::utc_from_unix_millis(1'700'000'000'000 + i);
  t.tool_name = "Bash";
  t.tool_input_command = "ls -la";
  t.tool_result_is_error = i % 2 == 1;
  t.project_path = "/p";
  t.user_id = "u1";
  t.agent_source = "claude";
  return t;
}

SessionRecord cost(int i) {
  SessionRecord::Cost c;
  // The modulo keeps the day a single digit from 1 to 9, so the fixed leading zero always makes a
  // valid date: i = 8 gives 2024-01-09 and i = 9 wraps to 2024-01-01.
  c.date_str = "2024-01-0" + std::to_string(1 + i % 9);
  c.ts = *plat::utc_from_unix_seconds(1'700'000'000 + i);
  c.model = "m";
  c.input_tokens = i;
  c.user_id = "u1";
  return c;
}

// A batch of `count` records made by `make`, numbered from `first`, for `topic`.
plat::arrow::RecordBatchPtr batch_of(std::string_view topic, SessionRecord (*make)(int), int first, int count) {
  // With a count of 0 the loop adds nothing and the batch is built from an empty vector, which is
  // how the preflight test gets its empty batch.
  std::vector<SessionRecord> records;
  for (int i = first; i < first + count; ++i) records.push_back(make(i));
  auto batch = build_record_batch(topic, records);
  // A gtest ASSERT needs a function returning void, so a failed build is reported by throwing.
  if (!batch) throw std::runtime_error(batch.error().message());
  return *batch;
}

// The defaults give a writer that trusts the test CA, sends the token "fallback" and names no
// catalog, in which case the path the server sees is the table name alone.
std::shared_ptr<FlightWriter> writer_for(const FlightTestServer& server, std::string auth_token = "fallback",
                                         std::optional<std::string> catalog = std::nullopt, FlightWaits waits = {}) {
  return std::make_shared<FlightWriter>(server.url(), std::move(auth_token), ca_file(), std::move(catalog), waits);
}

// Starts `task` at once on `executor`; its outcome can be awaited later.
std::shared_ptr<plat::Handoff<plat::Status>> start_now(const asio::any_io_executor& executor,
                                                       asio::awaitable<plat::Status> task) {
  // The handoff is shared between the caller and the completion handler, so it outlives whichever
  // lets go first. An exception becomes a failed status with the text "exception"; without that
  // the waiter would never be woken.
  auto outcome = plat::Handoff<plat::Status>::create();
  asio::co_spawn(executor, std::move(task), [outcome](std::exception_ptr e, plat::Status status) {
    outcome->set(e ? plat::fail("exception") : std::move(status));
  });
  return outcome;
}

// The error text of a failed status, or "ok".
std::string outcome(const plat::Status& status) { return status ? "ok" : status.error().message(); }

TEST(FlightPeer, RowsArriveIntactPerTableOnOneConnection) {
  FlightTestServer server;
  // Both conversation batches go down one call however slowly a loaded machine opens the second.
  FlightWaits waits;
  waits.call_idle = 5s;
  waits.call_life = 10s;
  auto writer = writer_for(server, "fallback", "c1", waits);
  LogCapture logs;
  run_on_pool([&]() -> asio::awaitable<void> {
    auto conversations_1 = batch_of("claude.conversations", conversation, 0, 40);
    auto tool_calls = batch_of("claude.tool_calls", tool_call, 0, 3);
    auto conversations_2 = batch_of("claude.conversations", conversation, 40, 5);
    // The three sends are awaited one after another, so the conversations call opens first and is
    // calls[0], with the tool calls at calls[1]. The third send adds no entry because it joins the
    // call that the first one left open.
    EXPECT_EQ(outcome(co_await writer->send_batch("claude.conversations", conversations_1)), "ok");
    EXPECT_EQ(outcome(co_await writer->send_batch("claude.tool_calls", tool_calls)), "ok");
    EXPECT_EQ(outcome(co_await writer->send_batch("claude.conversations", conversations_2)), "ok");
    // Without the close both calls would stay open for up to the long idle time set above, and the
    // wait for "finished" below would depend on it.
    co_await writer->close();
  });
  EXPECT_EQ(writer->connections_made(), 1);
  const json calls =
      server.wait_for([](const json& c) { return c.size() == 2 && c[0]["finished"] && c[1]["finished"]; });
  const json& conversations = calls[0];
  // The path is the catalog, then "main", then the topic with its dot turned into an underscore.
  EXPECT_EQ(conversations["path"], json({"c1", "main", "claude_conversations"}));
  EXPECT_EQ(conversations["fields"][0], "session_id");
  EXPECT_EQ(conversations["batches"], 2);
  EXPECT_EQ(conversations["errors"], json::array());
  EXPECT_TRUE(conversations["client_ended"]);
  // 40 rows from the first batch and 5 from the second. This is an ASSERT because the loop below
  // indexes into the rows.
  ASSERT_EQ(conversations["rows"].size(), 45u);
  // The indices cover the first row, an assistant row with a model (3), both sides of the seam
  // between the two batches (39 and 40) and the last row. 0, 3 and 39 have a model; 40 and 44 have
  // none and must arrive as null.
  for (int i : {0, 3, 39, 40, 44}) {
    SCOPED_TRACE(i);
    const json& row = conversations["rows"][i];
    // The record needs a name of its own: `expected` is a reference into its variant and would
    // dangle if taken from a temporary.
    const SessionRecord record = conversation(i);
    const auto& expected = std::get<SessionRecord::Conversation>(record.value);
    EXPECT_EQ(row["message_uuid"], expected.message_uuid);
    EXPECT_EQ(row["content_text"], *expected.content_text);
    // 64-bit columns are compared as decimal strings; a JavaScript number is exact for integers
    // only up to 2^53. For i = 3 the timestamp reads "1700000000003000" in microseconds and the
    // token count "21".
    EXPECT_EQ(row["ts"], std::to_string(expected.ts.micros()));
    EXPECT_EQ(row["input_tokens"], std::to_string(*expected.input_tokens));
    EXPECT_EQ(row["model"], expected.model ? json(*expected.model) : json(nullptr));
  }
  const json& tools = calls[1];
  EXPECT_EQ(tools["path"], json({"c1", "main", "claude_tool_calls"}));
  ASSERT_EQ(tools["rows"].size(), 3u);
  EXPECT_EQ(tools["rows"][1]["tool_use_id"], "tool-1");
  EXPECT_EQ(tools["rows"][1]["tool_result_is_error"], true);
  EXPECT_TRUE(logs.lines(spdlog::level::warn).empty());
  const auto debug = logs.lines(spdlog::level::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "FlightRPC: topic=claude.conversations rows=40 sent"), debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "FlightRPC session established for topic claude.tool_calls"),
            debug.end());
}

TEST(FlightPeer, EachTopicCarriesItsOwnToken) {
  FlightTestServer server;
  auto writer = writer_for(server, "fallback");
  // The table covers the lookup rules: for costs, listed under both spellings, the underscore name
  // wins over the dotted one; prompts is found by its dotted name; sessions has no entry and takes
  // the writer's own token; an empty entry suppresses the header; and a token with a newline
  // cannot be sent as a header.
  writer->set_topic_tokens({{"claude_costs", "under"},
                            {"claude.costs", "dotted"},
                            {"claude.prompts", "prompts"},
                            {"claude_tasks", ""},
                            {"claude_activity", "line\nfeed"}});
  // An empty fallback token behaves like an empty table entry: the call goes out without an
  // authorization header.
  auto no_fallback = writer_for(server, "");
  run_on_pool([&]() -> asio::awaitable<void> {
    auto costs = batch_of("claude.costs", cost, 0, 1);
    EXPECT_EQ(outcome(co_await writer->send_batch("claude.costs", costs)), "ok");
    EXPECT_EQ(outcome(co_await writer->preflight("claude.prompts")), "ok");
    EXPECT_EQ(outcome(co_await writer->preflight("claude.sessions")), "ok");
    EXPECT_EQ(outcome(co_await writer->preflight("claude.tasks")), "ok");
    EXPECT_EQ(outcome(co_await no_fallback->preflight("claude.sessions")), "ok");
    EXPECT_EQ(outcome(co_await writer->preflight("claude.activity")), "Invalid auth header");
    // A send and a preflight give the same refusal for a bad token. The costs batch does not fit
    // this topic, but the header error is what comes back.
    EXPECT_EQ(outcome(co_await writer->send_batch("claude.activity", costs)), "Invalid auth header");
  });
  const json calls = server.calls();
  ASSERT_EQ(calls.size(), 5u);  // the refused header started no call
  EXPECT_EQ(calls[0]["authorization"], json({"Bearer under"}));
  EXPECT_EQ(calls[1]["authorization"], json({"Bearer prompts"}));
  EXPECT_EQ(calls[1]["path"], json({"claude_prompts"}));
  EXPECT_EQ(calls[2]["authorization"], json({"Bearer fallback"}));
  EXPECT_EQ(calls[3]["authorization"], json::array());  // an empty entry: no header, no fall-through
  EXPECT_EQ(calls[4]["authorization"], json::array());
}

TEST(FlightPeer, PreflightSendsOnlyTheSchemaAndKeepsNothing) {
  FlightTestServer server;
  auto writer = writer_for(server, "t", "c1");
  run_on_pool([&]() -> asio::awaitable<void> {
    // An unknown topic is turned down before any connection is made, as the count on the next line
    // shows.
    EXPECT_EQ(outcome(co_await writer->preflight("claude.nope")), "Unknown topic: claude.nope");
    EXPECT_EQ(writer->connections_made(), 0);
    EXPECT_EQ(outcome(co_await writer->preflight("claude.tool_calls")), "ok");
    auto batch = batch_of("claude.tool_calls", tool_call, 0, 2);
    EXPECT_EQ(outcome(co_await writer->send_batch("claude.tool_calls", batch)), "ok");
    auto empty = batch_of("claude.costs", cost, 0, 0);
    // An empty batch is reported as ok yet opens no call: the server is expected to see two calls,
    // the preflight's and that of the tool_calls batch.
    EXPECT_EQ(outcome(co_await writer->send_batch("claude.costs", empty)), "ok");
  });
  const json calls = server.wait_for([](const json& c) { return c.size() == 2 && c[1]["batches"] == 1; });
  EXPECT_EQ(calls[0]["path"], json({"c1", "main", "claude_tool_calls"}));
  EXPECT_EQ(calls[0]["batches"], 0);
  // the topic's first batch opens a call of its own and sends the schema again
  EXPECT_EQ(calls[1]["path"], json({"c1", "main", "claude_tool_calls"}));
  EXPECT_EQ(writer->connections_made(), 1);
}

// Each behaviour is tried with a batch and with a preflight, since the two word the same failure
// differently. A refusal before the response headers also reads differently from one after them,
// so a log line tells how far the opening got.
TEST(FlightPeer, ServerRefusalsReadAsTheirOwnTexts) {
  FlightTestServer server;
  const json unauthenticated = {{"code", 16}, {"message", "token rejected"}};
  // The server's own message comes first, followed by the standard description of gRPC status 16
  // in brackets.
  const std::string why = "token rejected (The request does not have valid authentication credentials)";
  struct Case {
    json behaviour;
    std::string send;
    std::string preflight;
  };
  // The last case needs both settings: with no answer and no end on the client's side closing, the
  // opening can finish only by running into the first-answer limit.
  const Case cases[] = {
      {{{"refuse", unauthenticated}},
       "do_exchange failed for topic claude.costs: " + why,
       "Preflight failed for 'claude.costs': " + why},
      {{{"fail_after_headers", unauthenticated}},
       "FlightRPC session init failed for topic claude.costs: " + why,
       "Preflight handshake failed: " + why},
      // Ended without an answer: a warning, and the batch is refused because the call is over.
      {{{"answer", "end"}},
       "FlightRPC session closed for topic claude.costs \u2014 will reconnect on next batch",
       "ok"},
      {{{"answer", "none"}, {"end_on_client_end", false}},
       "FlightRPC session init failed for topic claude.costs: no answer from the server within 0.3 s "
       "(Deadline expired before operation could complete)",
       "Preflight handshake failed: no answer from the server within 0.3 s "
       "(Deadline expired before operation could complete)"},
  };
  FlightWaits waits;
  // This value appears in the expected text as "0.3 s", so the two have to be changed together.
  waits.first_answer = 300ms;
  // One writer serves all the cases, so anything a failed opening left behind would disturb the
  // next case.
  auto writer = writer_for(server, "t", std::nullopt, waits);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour.dump());
    server.behave(c.behaviour);
    // A fresh capture per case keeps the warnings of earlier cases out of the exact comparison
    // below.
    LogCapture logs;
    run_on_pool([&]() -> asio::awaitable<void> {
      auto batch = batch_of("claude.costs", cost, 0, 2);
      EXPECT_EQ(outcome(co_await writer->send_batch("claude.costs", batch)), c.send);
      EXPECT_EQ(outcome(co_await writer->preflight("claude.costs")), c.preflight);
    });
    // The comparison is against a list of one, although a preflight met the same early end: the
    // batch warns, the preflight does not.
    if (c.behaviour.contains("answer") && c.behaviour["answer"] == "end") {
      EXPECT_EQ(logs.lines(spdlog::level::warn),
                std::vector<std::string>{"FlightRPC empty schema response for topic claude.costs"});
    }
  }
  // Every failed opening left no call behind: with a willing server the next batch opens one.
  server.behave(json::object());
  run_on_pool([&]() -> asio::awaitable<void> {
    auto batch = batch_of("claude.costs", cost, 0, 2);
    EXPECT_EQ(outcome(co_await writer->send_batch("claude.costs", batch)), "ok");
  });
  const json calls = server.wait_for([](const json& c) { return !c.empty() && c.back()["batches"] == 1; });
  // Four cases with a batch and a preflight each make 8 calls, and the final batch makes the
  // ninth. Refused calls do not cost the connection, which stays at one throughout.
  EXPECT_EQ(calls.size(), 9u);
  EXPECT_EQ(writer->connections_made(), 1);
}

TEST(FlightPeer, SilentServerHoldsUpOtherTopicsOnlyForTheBoundedWait) {
  FlightTestServer server;
  FlightWaits waits;
  waits.first_answer = 500ms;
  auto writer = writer_for(server, "t", std::nullopt, waits);
  run_on_pool([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Connecting beforehand takes the TLS handshake out of the picture and makes this preflight
    // calls[0], so the silent call is calls[1] and the other topic's is calls[2].
    EXPECT_EQ(outcome(co_await writer->preflight("claude.costs")), "ok");  // connected
    server.behave({{"answer", "none"}});
    auto silent = start_now(executor, writer->send_batch("claude.costs", batch_of("claude.costs", cost, 0, 1)));
    // The behaviour may be switched back only once the server has the silent call; otherwise that
    // call could meet the willing server and be answered. As this blocks a thread, the pool needs
    // at least one more to carry the silent send forward.
    server.wait_for([](const json& c) { return c.size() == 2; });  // blocks one of the runtime's threads
    server.behave(json::object());
    auto other = batch_of("claude.tool_calls", tool_call, 0, 1);
    // The other topic has to succeed even if the silent opening stands in its way, as that opening
    // gives up after 500 ms.
    EXPECT_EQ(outcome(co_await writer->send_batch("claude.tool_calls", other)), "ok");
    // The silent send has to end as a failure and not hang. Its call is then cancelled from the
    // writer's side, which the wait below checks on the server.
    EXPECT_FALSE(co_await silent->wait());
  });
  server.wait_for([](const json& c) { return c.size() == 3 && c[1]["cancelled"] && c[2]["batches"] == 1; });
}

TEST(FlightPeer, NextBatchReconnectsAfterTheServerEndedTheCall) {
  FlightTestServer server;
  auto writer = writer_for(server);
  // Set up before the first batch so that the line about the end of the stream cannot be missed;
  // the loop further down searches this capture.
  LogCapture logs;
  server.behave({{"close_after_batches", 1}});
  run_on_pool([&]() -> asio::awaitable<void> {
    auto first = batch_of("claude.costs", cost, 0, 3);
    EXPECT_EQ(outcome(co_await writer->send_batch("claude.costs", first)), "ok");
  });
  server.wait_for([](const json& c) { return c.size() == 1 && c[0]["finished"]; });
  server.behave(json::object());
  // Once the writer has seen the end of the call, the topic's next batch opens a new one. (A batch
  // queued before it has seen the end is lost with the call: the protocol acknowledges nothing.)
  const std::string ended = "FlightRPC response stream closed for topic claude.costs";
  // The server marking the call as finished does not mean the writer has read that yet, so the
  // writer's own log line is polled for up to 500 × 10 ms = 5 s. The wait works only because the
  // writer's reads go on after run_on_pool has returned.
  for (int i = 0; i < 500; ++i) {
    const auto debug = logs.lines(spdlog::level::debug);
    if (std::find(debug.begin(), debug.end(), ended) != debug.end()) break;
    std::this_thread::sleep_for(10ms);
  }
  run_on_pool([&]() -> asio::awaitable<void> {
    // Records start at 3 here, so the token count "3" in the first row proves that the new call
    // carries this batch and not a repeat of the first.
    auto second = batch_of("claude.costs", cost, 3, 2);
    EXPECT_EQ(outcome(co_await writer->send_batch("claude.costs", second)), "ok");
  });
  const json calls = server.wait_for([](const json& c) { return c.size() == 2 && c[1]["batches"] == 1; });
  EXPECT_EQ(calls[1]["path"], json({"claude_costs"}));
  EXPECT_EQ(calls[1]["rows"][0]["input_tokens"], "3");
  // The end of a call leaves the connection in place; the second call runs over the same one.
  EXPECT_EQ(writer->connections_made(), 1);
}

TEST(FlightPeer, CloseWaitsForTheServerAndTimesOut) {
  FlightTestServer server;
  FlightWaits waits;
  waits.close = 400ms;
  waits.quiet_before_end = 50ms;
  auto writer = writer_for(server, "t", std::nullopt, waits);
  LogCapture logs;
  run_on_pool([&]() -> asio::awaitable<void> {
    co_await writer->close();  // nothing opened: returns at once
    auto batch = batch_of("claude.costs", cost, 0, 1);
    EXPECT_EQ(outcome(co_await writer->send_batch("claude.costs", batch)), "ok");
    co_await writer->close();
  });
  EXPECT_TRUE(logs.lines(spdlog::level::warn).empty());
  // Read without wait_for on purpose: close promises to return after the server's end of the call,
  // so a wait here would hide an early return.
  EXPECT_TRUE(server.calls()[0]["finished"]);  // close returned after the server ended the call

  server.behave({{"end_on_client_end", false}});
  run_on_pool([&]() -> asio::awaitable<void> {
    auto batch = batch_of("claude.costs", cost, 1, 1);
    EXPECT_EQ(outcome(co_await writer->send_batch("claude.costs", batch)), "ok");  // a new call, schema again
    const auto start = std::chrono::steady_clock::now();
    co_await writer->close();
    // Only the lower bound is checked, which holds however slow the machine is. The server keeps
    // the call open, so close has to use up its full 400 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    co_await writer->close();  // nothing left to wait for
  });
  // Exactly one warning over all the closes: the timed-out close drops the call, so the close
  // after it finds nothing and stays silent.
  EXPECT_EQ(logs.lines(spdlog::level::warn),
            std::vector<std::string>{"Timed out waiting for server to close FlightRPC streams"});
  const json calls = server.wait_for([](const json& c) { return c.size() == 2 && c[1]["client_ended"]; });
  // The writer had ended its own side (client_ended) before it began to wait; what was missing is
  // the server's end.
  EXPECT_FALSE(calls[1]["finished"]);
  EXPECT_EQ(calls[1]["path"], json({"claude_costs"}));
}

TEST(FlightPeer, TopicsOpeningTogetherShareOneConnection) {
  FlightTestServer server;
  auto writer = writer_for(server);
  run_on_pool([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto a = start_now(executor, writer->send_batch("claude.costs", batch_of("claude.costs", cost, 0, 1)));
    auto b = start_now(executor, writer->preflight("claude.tool_calls"));
    // Shares its topic with the preflight above while both are still opening. None of the three is
    // awaited before all are started, so they compete for the first connection, and the expected
    // count of 1 shows that they settle on a single one.
    auto c =
        start_now(executor, writer->send_batch("claude.tool_calls", batch_of("claude.tool_calls", tool_call, 0, 1)));
    EXPECT_EQ(outcome(co_await a->wait()), "ok");
    EXPECT_EQ(outcome(co_await b->wait()), "ok");
    EXPECT_EQ(outcome(co_await c->wait()), "ok");
  });
  EXPECT_EQ(writer->connections_made(), 1);
}

TEST(FlightPeer, TrustComesFromTheConfiguredCaOrTheSystem) {
  FlightTestServer server;
  FlightTestServer other_name("other");  // its certificate names other.invalid only
  const auto certs = test_certificates();
  const auto missing = (certs / "missing.crt").string();
  struct Case {
    std::string url;
    std::optional<std::string> ca;
    std::optional<std::string> system_roots;  // SSL_CERT_FILE
    std::string prefix;                       // of the outcome
    std::string names_checked = {};           // the name the certificate was checked for, on refusal
  };
  const std::string connect_failed = "FlightRPC connect to ";
  // The first entry fails while reading the CA file, and the last on its URL scheme, before any
  // connection attempt. The others get as far as connecting, and so fail, if at all, with the
  // connect text.
  const Case cases[] = {
      {server.url(), missing, std::nullopt,
       "Failed to read CA cert " + missing + ": No such file or directory (os error 2)"},
      {server.url(), (certs / "other-ca.crt").string(), std::nullopt, connect_failed + server.url() + " failed: "},
      // A private CA: the certificate is checked for "localhost" whatever the URL names.
      {"grpc+tls://127.0.0.1:" + std::to_string(server.port()), ca_file(), std::nullopt, "ok"},
      {other_name.url("127.0.0.1"), ca_file(), std::nullopt, connect_failed, "Peer name localhost "},
      // No CA file: the system's roots, and the name in the URL.
      {server.url("127.0.0.1"), std::nullopt, ca_file(), "ok"},
      {other_name.url("127.0.0.1"), std::nullopt, ca_file(), connect_failed, "Peer name 127.0.0.1 "},
      {server.url(), std::nullopt, (certs / "other-ca.crt").string(), connect_failed},
      {"grpc://localhost:1", ca_file(), std::nullopt, "FlightRPC connect to grpc://localhost:1 failed: "},
      {"http://localhost:1", ca_file(), std::nullopt, "Invalid Flight URL http://localhost:1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.ca.value_or("-"));
    // Has to be in place before the writer connects, and ends with the loop body so that one
    // case's roots do not reach the next.
    plat::testing::ScopedEnv roots("SSL_CERT_FILE", c.system_roots);
    // A new writer per case, as a kept connection or already loaded roots would let a later case
    // pass on an earlier one's trust.
    auto writer = std::make_shared<FlightWriter>(c.url, "t", c.ca, std::nullopt);
    std::string result;
    run_on_pool([&]() -> asio::awaitable<void> { result = outcome(co_await writer->preflight("claude.costs")); });
    // rfind with position 0 is a "starts with" test. The prefix is enough because the rest of a
    // connect error is the TLS library's own wording.
    EXPECT_EQ(result.rfind(c.prefix, 0), 0u) << result;
    if (!c.names_checked.empty()) {
      EXPECT_NE(result.find(c.names_checked), std::string::npos) << result;
    }
    // A failed handshake does not count as a connection made.
    EXPECT_EQ(writer->connections_made(), result == "ok" ? 1 : 0);
  }
  // The certificate is rejected before a call is sent, so the server with the wrong name records
  // none.
  EXPECT_EQ(other_name.calls().size(), 0u);
}

TEST(FlightPeer, CaFileWrittenAfterAFailureIsReadByTheNextAttempt) {
  FlightTestServer server;
  plat::testing::TempDir dir;
  const auto path = (dir / "ca.crt").string();
  // At this point the path names a file that does not exist yet. The same writer is used for both
  // attempts, so the test fails if the failed read is remembered.
  auto writer = std::make_shared<FlightWriter>(server.url(), "t", path, std::nullopt);
  run_on_pool([&]() -> asio::awaitable<void> {
    auto batch = batch_of("claude.costs", cost, 0, 1);
    EXPECT_EQ(outcome(co_await writer->send_batch("claude.costs", batch)).rfind("Failed to read CA cert " + path, 0),
              0u);
    std::filesystem::copy_file(ca_file(), path);
    // The same batch object is sent again: the failed attempt did not use it up. The server gets
    // it once, as the first attempt never reached it.
    EXPECT_EQ(outcome(co_await writer->send_batch("claude.costs", batch)), "ok");
  });
  EXPECT_EQ(server.wait_for([](const json& c) { return c.size() == 1 && c[0]["batches"] == 1; }).size(), 1u);
}


// The outcome of every tracked batch, as its delivery note told it.
struct Outcomes {
  // Guards `told`, since notes may run on pool threads while the test reads from its own.
  std::mutex mutex;
  std::vector<bool> told;
  // The note captures `this`, so the object has to stay alive until the writer has told every
  // batch. The tests await close before they leave the scope.
  DeliveryNote note() {
    return [this](bool delivered) {
      std::lock_guard lock(mutex);
      told.push_back(delivered);
    };
  }
  std::vector<bool> now() {
    std::lock_guard lock(mutex);
    return told;
  }
};

TEST(FlightPeer, BatchesCountAsDeliveredOnlyWhenTheServerEndsTheCall) {
  FlightTestServer server;
  FlightWaits waits;
  waits.close = 400ms;
  waits.quiet_before_end = 50ms;
  auto writer = writer_for(server, "t", std::nullopt, waits);
  Outcomes outcomes;
  run_on_pool([&]() -> asio::awaitable<void> {
    // The "ok" here means that the batch was accepted for sending, no more. Whether it was
    // delivered is told later through the note, which is why the outcomes are read after close.
    EXPECT_EQ(outcome(co_await writer->send_batch_tracked("claude.costs", batch_of("claude.costs", cost, 0, 2),
                                                          outcomes.note())),
              "ok");
    co_await writer->close();
  });
  EXPECT_EQ(outcomes.now(), std::vector<bool>{true});

  // Taken and read, but never ended: not delivered.
  server.behave({{"end_on_client_end", false}});
  run_on_pool([&]() -> asio::awaitable<void> {
    auto batch = batch_of("claude.costs", cost, 2, 2);
    EXPECT_EQ(outcome(co_await writer->send_batch_tracked("claude.costs", batch, outcomes.note())), "ok");
    co_await writer->close();
  });
  // Outcomes add up over the whole test: the first true is from the part above, the false from the
  // call that close gave up on after 400 ms.
  EXPECT_EQ(outcomes.now(), (std::vector<bool>{true, false}));
  EXPECT_EQ(server.calls()[1]["row_count"], 2);  // the server had the rows, yet never said so

  // Ended with OK part-way, its later batches unread, a moment after it stopped reading: the OK came
  // before the end of the request stream, so it confirms nothing.
  server.command({{"cmd", "reset"}});
  server.behave({{"ok_after_stop", {{"after_batches", 1}, {"delay_ms", 300}}}});
  // Takes the default waits in place of the 400 ms close above, so that the server's OK, 300 ms
  // late, decides the result and not a tight timeout.
  auto patient = writer_for(server);
  run_on_pool([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto batch = batch_of("claude.costs", cost, 10 + i, 1);
      EXPECT_EQ(outcome(co_await patient->send_batch_tracked("claude.costs", batch, outcomes.note())), "ok");
    }
    co_await patient->close();
  });
  // All three batches of the last part are told false, including the one the server did read: an
  // early OK does not say which batches it covers.
  EXPECT_EQ(outcomes.now(), (std::vector<bool>{true, false, false, false, false}));
  // The reset before this part emptied the server's record, so index 0 is the new call. It read
  // one of the three one-row batches.
  EXPECT_EQ(server.calls()[0]["row_count"], 1);
}

TEST(FlightPeer, WithRedeliveryABrokenCallsBatchesAreSentAgain) {
  FlightTestServer server;
  FlightWaits waits;
  waits.retry_first = 50ms;
  auto writer = writer_for(server, "t", std::nullopt, waits);
  writer->set_redelivery(true);
  Outcomes outcomes;
  // The server takes the batch and then fails the call with status 14 (unavailable), so the writer
  // cannot know whether the rows were kept.
  server.behave({{"error_after_batches", {{"n", 1}, {"code", 14}, {"message", "going away"}}}});
  run_on_pool([&]() -> asio::awaitable<void> {
    auto batch = batch_of("claude.costs", cost, 0, 3);
    EXPECT_EQ(outcome(co_await writer->send_batch_tracked("claude.costs", batch, outcomes.note())), "ok");
    // The call has to be over before the server is made willing again, otherwise the error might
    // not strike and nothing would be sent a second time.
    server.wait_for([](const json& c) { return c.size() == 1 && c[0]["finished"]; });  // blocks one thread
    server.behave(json::object());
    // With redelivery on, close waits for the batch to be sent again and confirmed; the 50 ms
    // first retry keeps that short.
    co_await writer->close();
  });
  EXPECT_EQ(outcomes.now(), std::vector<bool>{true});
  const json calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The batch goes out again whole although the server had already read it. Delivery is therefore
  // at least once, and a receiver can see the same rows twice; the note still fires once.
  EXPECT_EQ(calls[1]["row_count"], 3);
  EXPECT_EQ(calls[1]["rows"][0]["input_tokens"], "0");

  // A server that is gone: the batch is kept (bounded by close's wait) and then told lost.
  FlightWaits short_close = waits;
  short_close.close = 500ms;
  auto gone = writer_for(server, "t", std::nullopt, short_close);
  gone->set_redelivery(true);
  // Connects while the server is still up, so the later send meets a lost connection and not a
  // first connect that fails.
  run_on_pool([&]() -> asio::awaitable<void> { EXPECT_EQ(outcome(co_await gone->preflight("claude.costs")), "ok"); });
  server.stop();
  run_on_pool([&]() -> asio::awaitable<void> {
    auto batch = batch_of("claude.costs", cost, 0, 1);
    // Even with the server gone the send reports ok, because under redelivery the batch is kept
    // for another try. The loss comes out through the note when close runs out of its 500 ms.
    EXPECT_EQ(outcome(co_await gone->send_batch_tracked("claude.costs", batch, outcomes.note())), "ok");
    co_await gone->close();
  });
  EXPECT_EQ(outcomes.now(), (std::vector<bool>{true, false}));
}

asio::awaitable<void> pause_for(std::chrono::milliseconds how_long) {
  // Suspends the coroutine and leaves its thread free, unlike sleep_for, which would hold up one
  // of the pool's threads.
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

// Rows that arrived for `table` over every call.
int rows_for(const json& calls, const std::string& table) {
  int rows = 0;
  for (const auto& call : calls) {
    // A call can be listed before its path is known, hence the array check. The table is the last
    // element with or without a catalog in front.
    if (call["path"].is_array() && call["path"].back() == table) rows += call["row_count"].get<int>();
  }
  return rows;
}

// A batch larger than a message may be goes down one call as several messages, and arrives whole.
TEST(FlightPeer, ALargeBatchArrivesWholeAsSeveralMessagesOfOneCall) {
  FlightTestServer server;
  FlightWaits waits;
  waits.quiet_before_end = 50ms;
  auto writer = writer_for(server, "t", std::nullopt, waits);
  Outcomes outcomes;
  auto batch = batch_of("claude.conversations", conversation, 0, 3000);
  // Secures the premise: a batch of more than three times the limit needs at least four messages,
  // which is what the count above 3 further down relies on. If the rows shrink or the limit grows,
  // this fails first.
  ASSERT_GT(flight::batch_message(batch)->ipc_bytes, 3 * FlightWriter::kMaxMessageBytes);
  run_on_pool([&]() -> asio::awaitable<void> {
    EXPECT_EQ(outcome(co_await writer->send_batch_tracked("claude.conversations", batch, outcomes.note())), "ok");
    co_await writer->close();
  });
  // One note for the whole batch, however many messages it was cut into.
  EXPECT_EQ(outcomes.now(), std::vector<bool>{true});
  const json calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_GT(calls[0]["batches"].get<int>(), 3);
  ASSERT_EQ(calls[0]["rows"].size(), 3000u);
  // Rows from the start, the middle and the end show that the pieces arrive in order with no gap
  // or repeat at the cuts.
  for (int i : {0, 1, 1499, 2999}) EXPECT_EQ(calls[0]["rows"][i]["message_uuid"], "uuid-" + std::to_string(i));
}

// A server that stops reading one table's calls while it answers keepalive PINGs and another table's
// calls go on: neither the pings nor the other calls are the stalled call's progress, so it is given
// up within the stall window and its batch kept; once the server reads that table again the batch
// arrives, and every batch of both tables is confirmed once.
TEST(FlightPeer, AStalledCallIsGivenUpWhilePingsAndOtherCallsMove) {
  FlightTestServer server(FlightTestServer::Options{"server", 0, {}, "", 100});
  FlightWaits waits;
  waits.stall = 1s;
  waits.quiet_before_end = 100ms;
  waits.retry_first = 300ms;
  // An upper limit equal to the first delay keeps the retries at a steady 300 ms, so the batch
  // goes out soon after the server starts reading again.
  waits.retry_max = 300ms;
  auto writer = writer_for(server, "t", std::nullopt, waits);
  writer->set_redelivery(true);
  Outcomes outcomes;
  LogCapture logs;
  server.behave({{"stall_tables", {"claude_conversations"}}});
  // The "1 s" comes from the stall window set above, and the text has to match the log line
  // exactly.
  const std::string gave_up = "FlightRPC call for topic claude.conversations made no progress for 1 s; cancelling it";
  const auto given_up = [&] {
    const auto warnings = logs.lines(spdlog::level::warn);
    return std::find(warnings.begin(), warnings.end(), gave_up) != warnings.end();
  };
  int tool_batches = 0;
  run_on_pool([&]() -> asio::awaitable<void> {
    // More than the call's flow-control window: part of its bytes cannot even leave.
    auto stalled = batch_of("claude.conversations", conversation, 0, 600);
    EXPECT_EQ(outcome(co_await writer->send_batch_tracked("claude.conversations", stalled, outcomes.note())), "ok");
    // Ends the loop if the call is never given up, so that the test fails with a message in place
    // of hanging.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!given_up() && std::chrono::steady_clock::now() < deadline) {
      // The running count is also the first record number, so each small batch carries a row of
      // its own: m0, m1, m2 and so on.
      auto other = batch_of("claude.tool_calls", tool_call, tool_batches, 1);
      EXPECT_EQ(outcome(co_await writer->send_batch_tracked("claude.tool_calls", other, outcomes.note())), "ok");
      ++tool_batches;
      // At one batch per 150 ms about six fit into the 1 s stall window, comfortably above the
      // three that the check below asks for.
      co_await pause_for(150ms);
    }
    EXPECT_TRUE(given_up()) << "the stalled call was never given up";
    server.behave(json::object());
    // Waiting for the rows before closing keeps the redelivery out of close's own time limit.
    server.wait_for([](const json& c) { return rows_for(c, "claude_conversations") >= 600; }, 30s);  // blocks a thread
    co_await writer->close();
  });
  EXPECT_GT(tool_batches, 3);  // the other table's calls moved while the call stalled
  // One entry for the stalled batch plus one per small batch, all true: 7 small batches would give
  // 8. A batch told twice, or told lost before its retry, would break the equality.
  EXPECT_EQ(outcomes.now(), std::vector<bool>(1 + tool_batches, true));
  const json calls = server.calls();
  EXPECT_EQ(rows_for(calls, "claude_conversations"), 600);
  EXPECT_EQ(rows_for(calls, "claude_tool_calls"), tool_batches);
}

// `close` while a call stalls (the server stopped reading its table but answers PINGs) ends within
// the stall window and tells the stalled batch lost, with redelivery (as `watch` runs) and without (as
// `backfill` runs); the other table's batch is confirmed.
TEST(FlightPeer, CloseWhileACallStallsEndsWithinTheStallWindow) {
  FlightTestServer server(FlightTestServer::Options{"server", 0, {}, "", 100});
  for (const bool redelivery : {true, false}) {
    SCOPED_TRACE(redelivery ? "with redelivery" : "without redelivery");
    FlightWaits waits;
    waits.stall = 1s;
    // Far above the stall window on purpose: a close that ends in under 10 s cannot have done so
    // by running out this limit.
    waits.close = 20s;
    waits.quiet_before_end = 100ms;
    auto writer = writer_for(server, "t", std::nullopt, waits);
    writer->set_redelivery(redelivery);
    // Kept apart because both calls finish during the same close and the order of their notes is
    // not fixed.
    Outcomes stalled, other;
    server.behave({{"stall_tables", {"claude_conversations"}}});
    std::chrono::steady_clock::duration took{};
    run_on_pool([&]() -> asio::awaitable<void> {
      auto first = batch_of("claude.tool_calls", tool_call, 0, 2);
      EXPECT_EQ(outcome(co_await writer->send_batch_tracked("claude.tool_calls", first, other.note())), "ok");
      // The tool calls have to be read before the stall begins to matter, so that their
      // confirmation depends on nothing but the end of their call.
      server.wait_for([](const json& c) { return rows_for(c, "claude_tool_calls") >= 2; });  // blocks a thread
      auto batch = batch_of("claude.conversations", conversation, 0, 30);
      EXPECT_EQ(outcome(co_await writer->send_batch_tracked("claude.conversations", batch, stalled.note())), "ok");
      const auto start = std::chrono::steady_clock::now();
      co_await writer->close();
      took = std::chrono::steady_clock::now() - start;
    });
    EXPECT_LT(took, 10s);
    EXPECT_EQ(stalled.now(), std::vector<bool>{false});
    EXPECT_EQ(other.now(), std::vector<bool>{true});
    // The server is shared by both rounds; without the reset the rows of the first would satisfy
    // the second round's wait at once.
    server.command({{"cmd", "reset"}});
  }
}

// A link far slower than a call's batches per stall window: the server is still reading, so the call
// is neither cancelled nor given up by `close`, and every batch is confirmed. A link that stops
// carrying anything is still given up on after the stall window.
TEST(FlightPeer, SlowLinkIsNotTakenForAStoppedServer) {
  FlightTestServer server;
  testing::SlowLink link(server.port(), 3000);
  FlightWaits waits;
  waits.stall = 1s;
  // Shorter than the transfer takes, so close has to go on waiting while bytes still move and not
  // stop at this limit.
  waits.close = 1500ms;
  waits.quiet_before_end = 100ms;
  // Connects to the link's port, not the server's. The certificate check still passes, as it is
  // made for "localhost" and not for a port.
  auto writer = std::make_shared<FlightWriter>("grpc://localhost:" + std::to_string(link.port()), "t", ca_file(),
                                               std::nullopt, waits);
  Outcomes outcomes;
  std::size_t bytes = 0;
  const auto started = std::chrono::steady_clock::now();
  run_on_pool([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      // The two batches hold records 0 to 29 and 30 to 59, together the 60 rows expected at the
      // server.
      auto batch = batch_of("claude.conversations", conversation, i * 30, 30);
      bytes += flight::batch_message(batch)->ipc_bytes;
      EXPECT_EQ(outcome(co_await writer->send_batch_tracked("claude.conversations", batch, outcomes.note())), "ok");
    }
    co_await writer->close();
  });
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(outcomes.now(), (std::vector<bool>{true, true}));
  EXPECT_FALSE(writer->stalled());
  int rows = 0;
  for (const auto& call : server.calls()) rows += call["row_count"].get<int>();
  EXPECT_EQ(rows, 60);
  // The link really was slower than the stall window allows for these bytes.
  EXPECT_GT(bytes, 3000u * 2);
  std::cout << "[figures] slow link: " << bytes << " bytes of batches at 3000 B/s delivered in " << took << " s"
            << std::endl;

  run_on_pool([&]() -> asio::awaitable<void> {
    auto batch = batch_of("claude.conversations", conversation, 100, 30);
    EXPECT_EQ(outcome(co_await writer->send_batch_tracked("claude.conversations", batch, outcomes.note())), "ok");
    // The rate drops to zero after the batch was accepted and before close, so this call makes no
    // further progress and the stall window runs out during close.
    link.set_rate(0);
    co_await writer->close();
  });
  EXPECT_EQ(outcomes.now(), (std::vector<bool>{true, true, false}));
  // The same flag was false after the slow transfer, so it tells a dead link from a slow one.
  EXPECT_TRUE(writer->stalled());
}

}  // namespace
}  // namespace tw
