#pragma once
// Test support: runs a coroutine to its end on a runtime with several threads, as the agent does.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <future>
#include <thread>
#include <vector>

namespace tw::testing {

template <typename Task>
void run_on_pool(Task task, int threads = 4) {
  asio::io_context io;
  std::promise<void> done;
  asio::co_spawn(io, task(), [&](std::exception_ptr e) {
    if (e)
      done.set_exception(e);
    else
      done.set_value();
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  for (auto& t : workers) t.join();
  done.get_future().get();
}

}  // namespace tw::testing
