#pragma once
// Serves the requests of one accepted connection of the hook receiver, one after another, until the
// peer closes it, an answer closes it, it idles too long, or the receiver is asked to stop.

#include <cstdint>

#include "tidewright/src/hooks/hook_routes.hpp"

namespace tw {

struct HookConnectionSettings {
  HookState state;
  // The port the receiver listens on, for the host check.
  std::uint16_t port = 0;
  // Readable once the receiver is asked to stop.
  int stop_fd = -1;
};

// Takes ownership of `fd` (a non-blocking stream socket) and closes it before returning.
void serve_hook_connection(int fd, const HookConnectionSettings& settings);

}  // namespace tw
