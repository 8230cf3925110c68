#pragma once
// Finding the desktop app: the data directory and the endpoint file the app writes into it.

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/error/error.hpp"

namespace agent_memory {

inline constexpr std::size_t MAX_ENDPOINT_FILE_BYTES = 4096;
inline constexpr std::uint32_t TRANSPORT_PROTOCOL_VERSION = 1;

struct AgentMemoryDiscovery {
  std::uint32_t protocol_version = 0;
  std::string host;
  std::uint16_t port = 0;
  std::uint32_t process_id = 0;
  // A secret of the desktop app: copied into requests, never printed, logged or stored.
  std::string token;
};

// $VESPERLINE_DATA_DIR when set and valid UTF-8 (empty included), else ".vesperline" in the home
// directory, else the relative ".vesperline".
std::filesystem::path data_dir();

// <data_dir>/agent-memory/agent-memory-endpoint-v1.json
std::filesystem::path endpoint_file_path(const std::filesystem::path& data_dir);

// Reads and checks the endpoint file; the error's message is one of the fixed failure texts.
plat::Result<AgentMemoryDiscovery> read_endpoint_file(const std::filesystem::path& data_dir);

// Strict parse of the file's bytes (exactly one object with exactly the five members).
plat::Result<AgentMemoryDiscovery> parse_endpoint(std::string_view bytes);

plat::Status validate_endpoint(const AgentMemoryDiscovery& endpoint);

}  // namespace agent_memory
