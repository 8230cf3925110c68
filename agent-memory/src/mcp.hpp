#pragma once
// The MCP server on standard input and output: one JSON-RPC message per line, answered in order.

#include <optional>
#include <string_view>

#include "agent-memory/src/mcp_messages.hpp"
#include "agent-memory/src/transport.hpp"
#include "platform/error/error.hpp"

namespace agent_memory {

inline constexpr std::string_view kMcpProtocolVersion = "2024-11-05";
// A longer input line is dropped and answered as unreadable instead of being held in memory.
inline constexpr std::size_t MAX_MCP_LINE_BYTES = 1024 * 1024;

// Serves until end of input (success); a read failure, input that is not UTF-8, or a failed write
// ends it with an error.
plat::Status run_mcp_server(int in_fd, int out_fd, const TransportLimits& limits = {});

// The answer to one line (after line-ending removal and trimming), or none for a notification.
std::optional<JsonRpcResponse> handle_mcp_line(std::string_view text, const TransportLimits& limits = {});

// Writes one answer and its line feed in one piece.
plat::Status write_jsonrpc_message(int out_fd, const JsonRpcResponse& response);

JsonDocument initialize_result();

}  // namespace agent_memory
