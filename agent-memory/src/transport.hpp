#pragma once
// One request to the desktop app: endpoint file, a fresh loopback TCP connection, one request line,
// the answer read until the app closes the connection, checked strictly.

#include <chrono>
#include <filesystem>
#include <string_view>
#include <variant>

#include "agent-memory/src/agent_memory_input.hpp"
#include "agent-memory/src/json_document.hpp"

namespace agent_memory {

inline constexpr std::size_t MAX_REQUEST_BYTES = 32768;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 524288;
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};
inline constexpr std::chrono::milliseconds IO_TIMEOUT{60000};

inline constexpr std::string_view kSearchSchema = "agent-memory-search-v1";
inline constexpr std::string_view kContextSchema = "agent-memory-context-v1";

using AgentMemoryOperation = std::variant<AgentMemorySearchInput, AgentMemoryContextInput>;

// Time limits of one exchange. The program always uses the defaults; tests shorten them.
struct TransportLimits {
  std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;
  std::chrono::milliseconds io_timeout = IO_TIMEOUT;
};

// The outcome of one exchange: the app's output object, or an error object "agent-memory-error-v1".
struct TransportOutcome {
  bool ok = false;
  JsonDocument value;
};

TransportOutcome send_request(const std::filesystem::path& data_dir, AgentMemoryOperation operation,
                              const TransportLimits& limits = {});

// The request line without its line feed.
std::string build_request_json(std::string_view token, const AgentMemoryOperation& operation);

// Checks the answer's bytes for `operation_schema`; the outcome as send_request returns it.
TransportOutcome check_response(std::string_view bytes, std::string_view operation_schema);

bool check_output_schema(const JsonDocument& output, std::string_view expected);
bool check_error_object(const JsonDocument& error);

}  // namespace agent_memory
