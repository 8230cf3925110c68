#pragma once
// Carrying out a checked search or context command and showing its outcome.

#include <string>

#include "agent-memory/src/json_document.hpp"
#include "agent-memory/src/transport.hpp"

namespace agent_memory {

// Sends the operation, prints the output (text or JSON) to standard output or reports the error;
// returns the exit status.
int print_result(AgentMemoryOperation operation, bool json_output);

// The text forms of the two outputs; every historical text in them is sanitised.
std::string search_output_text(const JsonDocument& output);
std::string context_output_text(const JsonDocument& output);

}  // namespace agent_memory
