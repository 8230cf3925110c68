#pragma once
// The input records of the two agent-memory operations, their command-line parsers and their JSON
// forms.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/json/json_value.hpp"

namespace agent_memory {

struct AgentMemorySearchInput {
  std::string query;
  std::optional<std::string> project_key;
  bool all_projects = false;
  std::vector<std::string> agent_sources;
  std::vector<std::string> user_keys;
  std::vector<std::string> team_keys;
  std::vector<std::string> org_keys;
  std::optional<std::int64_t> start_timestamp_us;
  std::optional<std::int64_t> end_timestamp_us;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> cursor;

  bool operator==(const AgentMemorySearchInput&) const = default;
};

struct AgentMemoryContextInput {
  std::string generation;
  std::string document_id;
  std::string content_hash;
  std::optional<std::string> project_key;
  bool all_projects = false;
  std::vector<std::string> agent_sources;
  std::vector<std::string> user_keys;
  std::vector<std::string> team_keys;
  std::vector<std::string> org_keys;
  std::optional<std::int64_t> start_timestamp_us;
  std::optional<std::int64_t> end_timestamp_us;
  std::optional<std::uint64_t> before;
  std::optional<std::uint64_t> after;

  bool operator==(const AgentMemoryContextInput&) const = default;
};

template <typename Input>
struct ParsedArgs {
  Input input;
  bool json = false;
};

// Parses the arguments after "search" / "context"; the error's message is the usage-error text.
plat::Result<ParsedArgs<AgentMemorySearchInput>> parse_search_args(std::vector<std::string> args);
plat::Result<ParsedArgs<AgentMemoryContextInput>> parse_context_args(std::vector<std::string> args);

// Reads a record from a JSON object: members in any order, unknown or repeated members refused,
// null only for optional fields. The error's text is internal and never shown.
plat::Result<AgentMemorySearchInput> read_search_input(const plat::json::Value& value);
plat::Result<AgentMemoryContextInput> read_context_input(const plat::json::Value& value);

// Compact JSON with every member in field order; absent values as null, empty lists as [].
std::string write_search_input(const AgentMemorySearchInput& input);
std::string write_context_input(const AgentMemoryContextInput& input);

}  // namespace agent_memory
