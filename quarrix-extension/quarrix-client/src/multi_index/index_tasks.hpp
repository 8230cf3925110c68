#pragma once
// Runs one task per index on a bounded pool of threads (at most the processor count, never more
// threads than tasks) and returns the results in index order. One task runs on the calling thread.
// A task that throws becomes InternalError "panic while opening quarrix bundle in parallel: {}" with
// the exception's text ("unknown panic" when it carries none); with one task the exception is not
// converted and reaches the caller.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix::client {

// The number of pool threads for `tasks` tasks on this machine.
inline std::size_t index_task_threads(std::size_t tasks) {
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return std::min(tasks, cores);
}

template <typename T>
std::vector<Result<T>> run_index_tasks(std::size_t count, const std::function<Result<T>(std::size_t)>& task,
                                       std::size_t max_threads = 0) {
  std::vector<Result<T>> out;
  out.reserve(count);
  if (count == 1) {
    out.push_back(task(0));
    return out;
  }
  std::vector<std::optional<Result<T>>> slots(count);
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      try {
        slots[i].emplace(task(i));
      } catch (const std::exception& e) {
        slots[i].emplace(fail(QuarrixError::internal_error(std::string("panic while opening quarrix bundle in parallel: ") +
                                                           e.what())));
      } catch (...) {
        slots[i].emplace(
            fail(QuarrixError::internal_error("panic while opening quarrix bundle in parallel: unknown panic")));
      }
    }
  };
  {
    const std::size_t threads = max_threads == 0 ? index_task_threads(count) : std::min(count, max_threads);
    // Threads already started take every remaining task if a later one cannot start, and are joined
    // before the failure to start one leaves this scope.
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
  }
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace quarrix::client
