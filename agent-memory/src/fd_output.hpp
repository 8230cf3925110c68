#pragma once
// Unbuffered writes to a file descriptor, so that each message reaches the reader in one piece.

#include <string_view>

namespace agent_memory {

// Writes all of `data`, retrying after interruptions; false when writing fails.
bool write_all(int fd, std::string_view data);

}  // namespace agent_memory
