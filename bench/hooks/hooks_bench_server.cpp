// Runs the hook receiver on a port until SIGINT or SIGTERM, for load generators to post to.
//
//   hooks_bench_server [port] [--keep-queue]
//
// By default a reader empties the record queue as records arrive, as a consumer of hook records
// would; with --keep-queue nothing reads it, so after 4096 records every call logs the drop warning.

#include <signal.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tidewright/src/hooks/hook_server.hpp"

int main(int argc, char** argv) {
  std::uint16_t port = 9876;
  bool keep_queue = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep-queue") {
      keep_queue = true;
    } else {
      port = static_cast<std::uint16_t>(std::stoul(arg));
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by the server's threads

  auto server = tw::HookServer::start(port);
  if (!server) {
    spdlog::error("Failed to start hook server: {}", server.error().message());
    return 1;
  }
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> drained{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (keep_queue || !(*server)->queue().try_pop()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        drained.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });

  int signal_number = 0;
  sigwait(&signals, &signal_number);
  (*server)->request_stop();
  (*server)->wait();
  done = true;
  reader.join();
  std::printf("records read: %llu, left in queue: %zu\n", static_cast<unsigned long long>(drained.load()),
              (*server)->queue().size());
  return 0;
}
