#pragma once
// Worker threads that an entry point starts and joins within one call, with a stack reservation of
// 2 MiB unless QUARRIX_MIN_THREAD_STACK (a decimal byte count, read once per process) says otherwise.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include <pthread.h>

namespace quarrix::client {

inline constexpr std::size_t kDefaultWorkerStackBytes = 2 * 1024 * 1024;

// The stack size that `setting` asks for: a decimal number, else the default.
std::size_t worker_stack_bytes_from(std::optional<std::string_view> setting);
// The process's worker stack size, from QUARRIX_MIN_THREAD_STACK on first use.
std::size_t worker_stack_bytes();

// A joinable thread with the worker stack size. Joined by `join` or by the destructor.
class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  WorkerThread(WorkerThread&& other) noexcept : thread_(other.thread_), running_(other.running_) {
    other.running_ = false;
  }
  WorkerThread& operator=(WorkerThread&&) = delete;
  ~WorkerThread() { join(); }

  // Starts `work` on a new thread; false (with errno's value in `error`) when it cannot be started.
  // `work` must not throw.
  bool start(std::function<void()> work, int& error);
  void join() noexcept;

 private:
  pthread_t thread_{};
  bool running_ = false;
};

}  // namespace quarrix::client
