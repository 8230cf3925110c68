#pragma once
// Whether the link to the server still moves: bytes sent on this process's TCP connections to the
// server's address acknowledged by the other end, or bytes received from it. On a link slower than
// a batch message per stall window, a call's own writes complete too seldom to tell a slow server
// from a stopped one; the connection's byte counts do. A server that stops reading stops
// acknowledging once its receive buffer is full, and the link stands still.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tw::flight {

class LinkProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // The server's addresses (its port among them); with none, every connection to `port` counts.
  LinkProgress(std::vector<sockaddr_storage> addresses, std::uint16_t port);

  // Resolves `host` (a name or an address, brackets allowed) for `port`; blocks while it resolves.
  static std::shared_ptr<LinkProgress> for_host(const std::string& host, std::uint16_t port);

  // When the link was last seen moving, looking again when the last look is older than `max_age`.
  Clock::time_point last_moved(Clock::duration max_age = std::chrono::milliseconds(500));

 private:
  struct Counts {
    std::uint64_t acked = 0;     // bytes sent and acknowledged
    std::uint64_t received = 0;  // bytes received
    std::uint64_t queued = 0;    // bytes sent or waiting to be sent and not yet acknowledged
  };
  // The sums over the connections to the server.
  Counts look() const;
  bool is_server(const sockaddr_storage& peer) const;

  std::vector<sockaddr_storage> addresses_;
  std::uint16_t port_;
  std::mutex mutex_;
  Counts last_{};
  Clock::time_point looked_{};
  Clock::time_point moved_{};
};

}  // namespace tw::flight
