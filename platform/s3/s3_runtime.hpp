#pragma once
// The runtime that carries S3 traffic: one worker thread per logical processor, each driving a libcurl
// multi handle. Callers are plain threads that hand a transfer or a task to a worker and sleep until it
// has ended; all network input and output happens on the workers.

#include <curl/curl.h>

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/error/error.hpp"

namespace plat::s3 {

// A task that threw on a worker: an internal fault, not an error value.
class TaskPanic : public std::runtime_error {
 public:
  explicit TaskPanic(const std::string& description) : std::runtime_error("S3 worker task panicked: " + description) {}
};

// Environment variable that overrides the number of workers (a whole number from 1 to 1024).
inline constexpr const char* kWorkerCountVariable = "VESPERLINE_S3_WORKERS";

class S3Runtime {
 public:
  // Starts the workers: `workers` of them, else the override variable's count, else one per logical
  // processor. Fails with "could not create the asynchronous runtime for S3: <cause>".
  static Result<std::shared_ptr<S3Runtime>> create(std::optional<unsigned> workers = std::nullopt);

  ~S3Runtime();
  S3Runtime(const S3Runtime&) = delete;
  S3Runtime& operator=(const S3Runtime&) = delete;

  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  // Runs `task` on a worker and blocks the calling thread until it has returned; its result is
  // returned. A task that throws raises TaskPanic with the exception's text. Never call it from a
  // worker: the worker would wait on itself.
  template <typename F>
  std::invoke_result_t<F&> run_task(F task) {
    using T = std::invoke_result_t<F&>;
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    struct Panic {
      std::string text;
    };
    // Only the text of a thrown exception crosses to the caller: the exception object itself ends on
    // the worker, inside its catch block.
    std::promise<std::variant<Value, Panic>> done;
    auto future = done.get_future();
    post([&task, &done] {
      Panic panic;
      try {
        if constexpr (std::is_void_v<T>) {
          task();
          done.set_value(Value{});
        } else {
          done.set_value(Value(task()));
        }
        return;
      } catch (const std::exception& e) {
        panic.text = e.what();
      } catch (...) {
        panic.text = "unknown exception";
      }
      done.set_value(std::move(panic));
    });
    auto outcome = future.get();
    if (auto* panic = std::get_if<Panic>(&outcome)) throw TaskPanic(panic->text);
    if constexpr (!std::is_void_v<T>) return std::move(std::get<Value>(outcome));
  }

  // Adds a prepared easy handle to a worker; `done` runs on that worker with the transfer's result
  // once it has ended (the handle is then no longer in the multi handle and belongs to `done`).
  void start_transfer(CURL* easy, std::function<void(CURLcode)> done);

  struct Worker;

 private:
  S3Runtime() = default;
  void post(std::function<void()> job);
  Worker& pick();

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
};

// The process-wide runtime, created at the first call and never stopped; a failed creation is kept and
// returned by every later call without a new attempt.
const Result<std::shared_ptr<S3Runtime>>& process_runtime();

}  // namespace plat::s3
