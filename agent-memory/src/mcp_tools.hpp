#pragma once
// The bodies of the two MCP tools: read the arguments, check them, ask the desktop app, answer with a
// tool result (success or error form, never a JSON-RPC error).

#include "agent-memory/src/mcp_messages.hpp"
#include "agent-memory/src/transport.hpp"

namespace agent_memory {

JsonRpcResponse call_search_tool(JsonRpcId id, const plat::json::Value& arguments,
                                 const TransportLimits& limits = {});
JsonRpcResponse call_context_tool(JsonRpcId id, const plat::json::Value& arguments,
                                  const TransportLimits& limits = {});

}  // namespace agent_memory
