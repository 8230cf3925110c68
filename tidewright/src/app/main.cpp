// tidewright: the session-streaming agent.

#include <malloc.h>

#include <cstdio>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "platform/text/shown_text.hpp"
#include "tidewright/src/app/run_cli.hpp"

int main(int argc, char** argv) {
  // Record batches allocate and free large buffers all the time; keep them in the heap instead of
  // handing each back to the kernel and faulting it in again.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  plat::Status outcome;
  try {
    asio::io_context runtime;
    auto work = asio::make_work_guard(runtime);
    std::promise<plat::Status> done;
    asio::co_spawn(runtime, tw::run_cli(argc, argv), [&](std::exception_ptr e, plat::Status st) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          st = plat::fail(plat::Error(std::string("internal error: ") + ex.what()));
        }
      }
      done.set_value(std::move(st));
    });
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&runtime] { runtime.run(); });
    outcome = done.get_future().get();
    work.reset();
    runtime.stop();
    for (auto& t : threads) t.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  if (!outcome) {
    // The report may quote a peer (an answer body, a server's error): its lines are ours, their
    // control characters escaped and their length cut.
    std::fprintf(stderr, "Error: %s\n", plat::shown_lines(outcome.error().report()).c_str());
    return 1;
  }
  return 0;
}
