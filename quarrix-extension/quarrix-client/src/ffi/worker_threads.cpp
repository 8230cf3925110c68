/*
 * Runs a caller's function on a pthread whose stack size comes from the environment. The size is
 * parsed once and kept, start raises it to the platform's minimum, and the function travels to the
 * new thread as a heap object.
 */
#include "quarrix-extension/quarrix-client/src/ffi/worker_threads.hpp"

#include <charconv>
#include <cstdlib>
#include <memory>

namespace quarrix::client {

std::size_t worker_stack_bytes_from(std::optional<std::string_view> setting) {
  if (!setting || setting->empty()) return kDefaultWorkerStackBytes;
  std::size_t value = 0;
  const char* end = setting->data() + setting->size();
  const auto [at, ec] = std::from_chars(setting->data(), end, value);
  // Trailing characters or overflow give the default, so "4096k" is not read as 4096. A plain "0"
  // is returned as 0 and raised in start.
  if (ec != std::errc() || at != end) return kDefaultWorkerStackBytes;
  return value;
}

std::size_t worker_stack_bytes() {
  static const std::size_t bytes = [] {
    const char* setting = std::getenv("QUARRIX_MIN_THREAD_STACK");
    return worker_stack_bytes_from(setting == nullptr ? std::nullopt : std::optional<std::string_view>(setting));
  }();
  return bytes;
}

namespace {

void* run_work(void* arg) {
  // Takes over the object that start allocated, so it is freed when the work returns.
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
  (*work)();
  return nullptr;
}

}  // namespace

bool WorkerThread::start(std::function<void()> work, int& error) {
  // A thread still running is waited for first, since pthread_create overwrites its handle.
  join();
  pthread_attr_t attr;
  if ((error = pthread_attr_init(&attr)) != 0) return false;
  std::size_t stack = worker_stack_bytes();
  if (stack < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
  if ((error = pthread_attr_setstacksize(&attr, stack)) != 0) {
    pthread_attr_destroy(&attr);
    return false;
  }
  auto* owned = new std::function<void()>(std::move(work));
  error = pthread_create(&thread_, &attr, &run_work, owned);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    // No thread was created, so run_work will not free it.
    delete owned;
    return false;
  }
  running_ = true;
  return true;
}

void WorkerThread::join() noexcept {
  if (!running_) return;
  pthread_join(thread_, nullptr);
  running_ = false;
}

}  // namespace quarrix::client
