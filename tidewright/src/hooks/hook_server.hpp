#pragma once
// The hook receiver: a plain-HTTP server on 127.0.0.1 that answers Claude Code's hook calls and puts
// the records made from them into a bounded queue of its own. It listens on one thread and serves
// each connection on a thread of its own.

#include <cstdint>
#include <memory>
#include <stop_token>

#include "platform/error/error.hpp"
#include "tidewright/src/hooks/hook_record_queue.hpp"

namespace tw {

class HookServer {
 public:
  // Binds 127.0.0.1 at `port` (0 picks a free port), logs "Hook collector listening on 127.0.0.1:{}"
  // and starts serving. A port that cannot be bound gives the system's error.
  static plat::Result<std::unique_ptr<HookServer>> start(std::uint16_t port);

  // Stops and waits for every thread.
  ~HookServer();
  HookServer(const HookServer&) = delete;
  HookServer& operator=(const HookServer&) = delete;

  // The port bound.
  std::uint16_t port() const;

  // The queue the records of accepted calls go to; nothing inside the receiver reads it.
  HookRecordQueue& queue();

  // Asks the server to end: it stops accepting and every connection ends at its next wait. Does not
  // block; may be called from any thread, more than once.
  void request_stop();

  // Blocks until serving has ended (after `request_stop`, or when serving fails) and every thread of
  // the server has been joined.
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
