#pragma once
// How far the bytes written to this process's TCP connections to the server have been taken by the
// server's end (acknowledged), and whether a call's own bytes are still being taken. gRPC shows
// neither its sockets nor how far a completed write has got: a write completes once its bytes are
// in the socket, and on a slow link they may take long to leave it. The connections are found among
// the process's open descriptors by their peer address.
//
// A call's bytes lie before the position the connection's written bytes stood at when its last
// write completed. While the server takes bytes below that position, the call's own bytes (or bytes
// ahead of them, which must go first) are moving. Bytes written after it (other calls', keepalive
// pings and their answers) and bytes received never count for it.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tw::flight {

class LinkProgress {
 public:
  using Clock = std::chrono::steady_clock;

  struct Counts {
    std::uint64_t written = 0;  // bytes written to the sockets (taken by the kernel)
    std::uint64_t acked = 0;    // of them, acknowledged by the server's end
    Clock::time_point at{};     // when they were looked at
  };

  // The server's addresses (its port among them); with none, every connection to `port` counts.
  LinkProgress(std::vector<sockaddr_storage> addresses, std::uint16_t port);

  // Resolves `host` (a name or an address, brackets allowed) for `port`; blocks while it resolves.
  static std::shared_ptr<LinkProgress> for_host(const std::string& host, std::uint16_t port);

  // The sums over the connections to the server, looked at no earlier than `not_before` (a look made
  // since is reused).
  Counts counts(Clock::time_point not_before);

 private:
  Counts look() const;
  bool is_server(const sockaddr_storage& peer) const;

  std::vector<sockaddr_storage> addresses_;
  std::uint16_t port_;
  std::mutex mutex_;
  Counts last_{};
};

// Whether one call's own bytes are being taken by the server, looked at again and again.
class OwnBytesProgress {
 public:
  using Clock = LinkProgress::Clock;
  // How old a look may be to tell whether bytes moved.
  static constexpr auto kLookAge = std::chrono::milliseconds(200);

  // True when the server took bytes below the call's position since the last call of this: `last_write`
  // is when the call's last write completed, and the position is taken from a look made after it.
  bool moved(LinkProgress& link, Clock::time_point last_write, Clock::time_point now);

 private:
  std::uint64_t position_ = 0;
  Clock::time_point position_after_{};  // the write the position was taken after
  std::optional<std::uint64_t> acked_;
};

}  // namespace tw::flight
