#pragma once
// Test support: hook calls as a recorder wrote them (one JSON line {method, url, headers, body} per
// call, see tests/peers/claude-code/model_server.js), replayed through the receiver's routing and
// body handling.

#include <string>
#include <string_view>
#include <vector>

#include "tidewright/src/parser/session_record.hpp"

namespace tw::testing {

struct RecordedCall {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The calls of a recording; a line that is not such a call fails the running test.
std::vector<RecordedCall> read_recorded_calls(std::string_view jsonl);

// The `hook_event_name` each body names, in order.
std::vector<std::string> event_names(const std::vector<RecordedCall>& calls);

struct Replay {
  std::vector<int> statuses;
  std::vector<SessionRecord> records;
};

// Each call answered as the receiver on `port` answers it, and the records it queued.
Replay replay_calls(const std::vector<RecordedCall>& calls, std::uint16_t port);

std::string read_fixture(const std::string& name);

}  // namespace tw::testing
