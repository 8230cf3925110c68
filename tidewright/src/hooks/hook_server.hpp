#pragma once
// The hook receiver: a plain-HTTP server on 127.0.0.1 that answers Claude Code's hook calls and puts
// the records made from them into a bounded queue of its own. A few threads serve the listener and the
// connections, each from an event loop of its own, so that no number of slow or idle peers can take all
// of them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "platform/error/error.hpp"
#include "tidewright/src/hooks/hook_record_queue.hpp"

namespace tw {

// How long peers may take and how many the receiver holds at once.
struct HookServerLimits {
  // Serving threads, each with an event loop of its own and an equal share of the connection limit.
  std::size_t threads = 4;
  // Connections held at once, at most; the descriptor limit of the process may lower it. When it is
  // reached, the connection that has waited longest for its next request is closed to admit the new
  // one; when every connection is inside a request, new peers wait in the listen backlog.
  std::size_t max_connections = 1024;
  // A connection that sends nothing for this long between requests is closed.
  std::chrono::milliseconds idle_timeout{60'000};
  // A request must arrive in full (head and body) within this time of its first byte, however the
  // peer spreads it; otherwise the connection is closed without an answer.
  std::chrono::milliseconds request_deadline{10'000};
  // A peer must take an answer within this time.
  std::chrono::milliseconds write_deadline{10'000};
  // After an answer that leaves a request body unread, the peer's input is dropped for this long
  // before the connection closes, so that it sees the answer rather than a reset.
  std::chrono::milliseconds linger_time{2'000};
};

class HookServer {
 public:
  // Binds 127.0.0.1 at `port` (0 picks a free port), logs "Hook collector listening on 127.0.0.1:{}"
  // and starts serving. A port that cannot be bound gives the system's error.
  static plat::Result<std::unique_ptr<HookServer>> start(std::uint16_t port, const HookServerLimits& limits = {});

  // Stops and waits for every thread.
  ~HookServer();
  HookServer(const HookServer&) = delete;
  HookServer& operator=(const HookServer&) = delete;

  // The port bound.
  std::uint16_t port() const;

  // The queue the records of accepted calls go to; nothing inside the receiver reads it.
  HookRecordQueue& queue();

  // Asks the server to end: it stops accepting and closes every connection. Does not block; may be
  // called from any thread, more than once.
  void request_stop();

  // Blocks until serving has ended (after `request_stop`, or when serving fails) and the server's
  // thread has been joined.
  void wait();

  class Impl;

 private:
  explicit HookServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The hook receiver task of the run loop: starts the server on `port`, logs "Hook server running on
// port {} (local stats only)" and serves until `stop` is requested or serving fails. When the server
// cannot start it logs "Failed to start hook server: {}" at level error and returns at once.
void run_hook_task(std::uint16_t port, std::stop_token stop);

}  // namespace tw
