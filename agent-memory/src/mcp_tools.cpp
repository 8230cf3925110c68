/*
 * Carries a tool call through reading its arguments, validating them, sending the request and
 * wrapping the outcome. Both tools share one template and differ in the input type, reader,
 * validator and message for unreadable arguments. A failure at any step becomes a tool error
 * result, not a JSON-RPC error.
 */
#include "agent-memory/src/mcp_tools.hpp"

#include "agent-memory/src/endpoint_discovery.hpp"
#include "agent-memory/src/error_objects.hpp"
#include "agent-memory/src/input_validation.hpp"

namespace agent_memory {

namespace {

template <typename Input, typename Read, typename Validate>
JsonRpcResponse call_tool(JsonRpcId id, const plat::json::Value& arguments, std::string_view unreadable,
                          Read read, Validate validate, const TransportLimits& limits) {
  auto input = read(arguments);
  // The reader's own error is replaced by the tool's fixed text.
  if (!input) return tool_error_result(std::move(id), error_object(unreadable));
  // Validation comes before the send, so a refused input causes no request. The validators take
  // their input by value, which leaves *input whole for the move below.
  if (auto verdict = validate(*input); !verdict) {
    return tool_error_result(std::move(id), error_object(verdict.error().message()));
  }
  TransportOutcome outcome = send_request(data_dir(), AgentMemoryOperation(std::move(*input)), limits);
  if (outcome.ok) return tool_text_result(std::move(id), outcome.value);
  return tool_error_result(std::move(id), outcome.value);
}

}  // namespace

JsonRpcResponse call_search_tool(JsonRpcId id, const plat::json::Value& arguments, const TransportLimits& limits) {
  return call_tool<AgentMemorySearchInput>(std::move(id), arguments, "invalid search_agent_memory arguments",
                                           read_search_input, validate_search_input, limits);
}

JsonRpcResponse call_context_tool(JsonRpcId id, const plat::json::Value& arguments,
                                  const TransportLimits& limits) {
  return call_tool<AgentMemoryContextInput>(std::move(id), arguments, "invalid get_agent_memory_context arguments",
                                            read_context_input, validate_context_input, limits);
}

}  // namespace agent_memory
