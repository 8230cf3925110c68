#pragma once
// JSON-RPC 2.0 messages of the MCP server: the request read from one line, the answer and its
// builders.

#include <optional>
#include <string>
#include <string_view>

#include "agent-memory/src/json_document.hpp"
#include "platform/error/error.hpp"
#include "platform/json/json_value.hpp"

namespace agent_memory {

// A request id as the client wrote it, held as compact JSON text so that it is echoed unchanged:
// numbers keep their exact text (a 30-digit integer or 0.10 is not rounded through a double), strings
// are written by the usual rules, and object members come in ascending byte order of their names (a
// repeated name keeps its last value). Default: null.
class JsonRpcId {
 public:
  JsonRpcId() = default;
  explicit JsonRpcId(const plat::json::Value& value);
  const std::string& json() const { return json_; }

 private:
  std::string json_ = "null";
};

struct JsonRpcRequest {
  std::string jsonrpc;
  // Absent or null: a notification.
  std::optional<JsonRpcId> id;
  std::string method;
  // Kept as parsed, so that the tool arguments inside are read with their repeated members visible.
  std::optional<plat::json::Value> params;
};

struct JsonRpcResponse {
  JsonRpcId id;
  std::optional<JsonDocument> result;
  std::optional<JsonDocument> error;
};

// Reads one line's text: exactly one object with string `jsonrpc` and `method`; other members ignored.
plat::Result<JsonRpcRequest> read_jsonrpc_request(std::string_view text);

// `jsonrpc`, `id`, then `result` or `error`; compact, without a line feed.
std::string write_jsonrpc_response(const JsonRpcResponse& response);

JsonRpcResponse jsonrpc_error(JsonRpcId id, std::int64_t code, std::string_view message);
JsonRpcResponse tool_text_result(JsonRpcId id, const JsonDocument& value);
JsonRpcResponse tool_error_result(JsonRpcId id, const JsonDocument& value);

}  // namespace agent_memory
