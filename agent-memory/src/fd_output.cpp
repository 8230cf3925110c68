/*
 * Loops over write(2) until the view is empty, since one call may accept only part of what it is
 * given.
 */
#include "agent-memory/src/fd_output.hpp"

#include <unistd.h>

#include <cerrno>

namespace agent_memory {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace agent_memory
