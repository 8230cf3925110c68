#pragma once
// The definitions of the two MCP tools, with the JSON Schemas of their arguments.

#include <vector>

#include "agent-memory/src/json_document.hpp"

namespace agent_memory {

inline constexpr const char* kSearchToolName = "search_agent_memory";
inline constexpr const char* kContextToolName = "get_agent_memory_context";

// search_agent_memory first, get_agent_memory_context second; built afresh for each call.
std::vector<JsonDocument> tool_catalogue();

// The "tools" array of a tools/list answer: the catalogue entries named after one of the two tools.
JsonDocument listed_tools();

}  // namespace agent_memory
