#pragma once
// The error object "agent-memory-error-v1" in which every failure of an agent-memory operation
// travels, its codes, and how a command reports one.

#include <string>
#include <string_view>

#include "agent-memory/src/json_document.hpp"

namespace agent_memory {

inline constexpr std::string_view kErrorSchema = "agent-memory-error-v1";

// Fixed failure messages of the client.
inline constexpr std::string_view kAppUnavailable = "agent-memory app unavailable";
inline constexpr std::string_view kInvalidEndpoint = "invalid agent-memory endpoint";
inline constexpr std::string_view kInvalidCredential = "invalid agent-memory endpoint credential";
inline constexpr std::string_view kUnsupportedVersion = "unsupported agent-memory transport version";
inline constexpr std::string_view kInvalidResponse = "invalid agent-memory response";
inline constexpr std::string_view kResponseTooLarge = "agent-memory response too large";
inline constexpr std::string_view kRequestTooLarge = "agent-memory request too large";
inline constexpr std::string_view kInvalidRequest = "invalid agent-memory request";

// {"code", "message", "schema_version"} with the code chosen for `message`.
JsonDocument error_object(std::string_view message);

// The exit status for an error object's code: 4, 5, 3, or 6 for any other code.
int exit_status_for_code(std::string_view code);

// Writes the error to standard error (its message as text, or the whole object in JSON mode) and
// returns the exit status for its code.
int report_error(const JsonDocument& error, bool json_output);

}  // namespace agent_memory
