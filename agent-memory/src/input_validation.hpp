#pragma once
// The checks every agent-memory input passes before it is sent. They give a verdict only: the record
// that is sent afterwards is the one that was checked, unchanged.

#include <string>
#include <string_view>
#include <vector>

#include "agent-memory/src/agent_memory_input.hpp"
#include "platform/error/error.hpp"

namespace agent_memory {

// Success, or an error whose message is the fixed failure text.
plat::Status validate_search_input(AgentMemorySearchInput input);
plat::Status validate_context_input(AgentMemoryContextInput input);

// Building blocks.
plat::Status validate_text_field(std::string_view text, std::size_t max_chars, std::string_view name);
plat::Status validate_key_list(const std::vector<std::string>& list, std::size_t max_chars, std::string_view name);
plat::Status validate_project_scope(const std::optional<std::string>& project_key, bool all_projects);
plat::Status validate_time_range(std::optional<std::int64_t> start, std::optional<std::int64_t> end);

}  // namespace agent_memory
