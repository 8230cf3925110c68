#pragma once
// Runs one task per index and returns the results in index order. One task runs on the calling thread
// as it is. Two or more are shared between the calling thread and helpers from a process-wide pool
// (together at most the processor count, never more threads than tasks): every participant takes the
// next task not yet taken until none is left, so tasks too small to wait for a helper finish on the
// calling thread. A task that throws then becomes InternalError "panic while opening quarrix bundle in
// parallel: {}" with the exception's text ("unknown panic" when it carries none).

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix::client {

// The most threads (the calling one included) that work on one call's tasks: the processor count.
std::size_t index_task_threads(std::size_t tasks);

// Hands `work` to up to `helpers` idle threads of the process-wide pool (created at the first use,
// with one thread fewer than the processor count, and kept for the life of the process). Each
// helper runs `work` once; a helper still busy elsewhere runs it later.
void post_index_task_helpers(std::size_t helpers, const std::function<void()>& work);

template <typename T>
std::vector<Result<T>> run_index_tasks(std::size_t count, const std::function<Result<T>(std::size_t)>& task,
                                       std::size_t max_threads = 0) {
  std::vector<Result<T>> out;
  out.reserve(count);
  if (count == 1) {
    out.push_back(task(0));
    return out;
  }
  // Shared with the helpers, which may come to it after the call has returned: they then find no task
  // left and touch nothing else.
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t done = 0;
  };
  auto shared = std::make_shared<Shared>();
  std::vector<std::optional<Result<T>>> slots(count);
  const auto run_one = [&](std::size_t i) {
    try {
      slots[i].emplace(task(i));
    } catch (const std::exception& e) {
      slots[i].emplace(
          fail(QuarrixError::internal_error(std::string("panic while opening quarrix bundle in parallel: ") + e.what())));
    } catch (...) {
      slots[i].emplace(fail(QuarrixError::internal_error("panic while opening quarrix bundle in parallel: unknown panic")));
    }
    std::lock_guard guard(shared->mutex);
    if (++shared->done == count) shared->all_done.notify_all();
  };
  // Helpers reach the call's locals only through tasks they have taken, and the call waits for those.
  const std::function<void(std::size_t)> run_taken = run_one;
  const std::function<void()> help = [shared, count, run = &run_taken] {
    for (std::size_t i = shared->next.fetch_add(1); i < count; i = shared->next.fetch_add(1)) (*run)(i);
  };
  const std::size_t threads = std::min(count, max_threads == 0 ? index_task_threads(count) : max_threads);
  if (threads > 1) post_index_task_helpers(threads - 1, help);
  help();
  {
    std::unique_lock lock(shared->mutex);
    shared->all_done.wait(lock, [&] { return shared->done == count; });
  }
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace quarrix::client
