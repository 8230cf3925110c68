/*
 * Replays recorded hook calls through the routing and body handling without opening a socket.
 * read_recorded_calls turns JSON lines into calls, and replay_calls takes each through head
 * parsing, decide_on_head and, if that gives no response, answer_hook_body. Malformed input fails
 * the running test, but the loops go on to the next item.
 */
#include "tidewright/src/hooks/tests/recorded_calls.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/json/json_value.hpp"
#include "tidewright/src/hooks/hook_routes.hpp"

namespace tw::testing {

std::vector<RecordedCall> read_recorded_calls(std::string_view jsonl) {
  std::vector<RecordedCall> calls;
  std::istringstream lines{std::string(jsonl)};
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    auto doc = plat::json::parse(line);
    EXPECT_TRUE(doc && doc->is_object()) << line;
    // The EXPECT above does not stop the function, so the line has to be skipped before `doc` is
    // used.
    if (!doc || !doc->is_object()) continue;
    RecordedCall call;
    // A missing or non-string field reads as empty and does not fail the test.
    auto text = [&](std::string_view key) {
      const plat::json::Value* v = doc->find(key);
      return v != nullptr && v->is_string() ? v->text : std::string();
    };
    call.method = text("method");
    call.url = text("url");
    call.body = text("body");
    if (const plat::json::Value* headers = doc->find("headers"); headers != nullptr && headers->is_object()) {
      for (std::size_t i = 0; i < headers->keys.size(); ++i) {
        call.headers.emplace_back(headers->keys[i], headers->values[i].text);
      }
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<std::string> event_names(const std::vector<RecordedCall>& calls) {
  std::vector<std::string> names;
  for (const auto& call : calls) {
    auto doc = plat::json::parse(call.body);
    const plat::json::Value* name = doc && doc->is_object() ? doc->find("hook_event_name") : nullptr;
    // An empty name is added where none is found, so the names match the calls index by index.
    names.push_back(name != nullptr && name->is_string() ? name->text : "");
  }
  return names;
}

Replay replay_calls(const std::vector<RecordedCall>& calls, std::uint16_t port) {
  // Shared by all calls of one replay, so a call may depend on those before it, as on a running
  // server.
  HookProcessor processor;
  HookRecordQueue queue;
  const HookState state{&processor, &queue};
  Replay replay;
  for (const auto& call : calls) {
    std::string head_text = call.method + " " + call.url + " HTTP/1.1\r\n";
    for (const auto& [name, value] : call.headers) head_text += name + ": " + value + "\r\n";
    head_text += "\r\n";
    auto head = http::parse_request_head(head_text);
    EXPECT_TRUE(head.has_value()) << head_text;
    // An unparsable head adds no status, so later statuses move up by one.
    if (!head) continue;
    const HeadDecision decision = decide_on_head(*head, port);
    if (decision.response) {
      // Decided on the head alone; the body is not looked at.
      replay.statuses.push_back(decision.response->status);
      continue;
    }
    replay.statuses.push_back(answer_hook_body(state, head->headers, decision.event_name, call.body).status);
  }
  while (auto record = queue.try_pop()) replay.records.push_back(std::move(*record));
  return replay;
}

std::string read_fixture(const std::string& name) {
  // Binary mode keeps the line ends as stored.
  std::ifstream in(std::string(HOOKS_FIXTURE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tw::testing
