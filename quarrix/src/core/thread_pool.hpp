#pragma once
// A pool of a fixed number of named worker threads that runs batches of tasks. A batch returns when
// every one of its tasks has ended; a worker that waits for a batch of its own runs queued tasks
// meanwhile, so a task may use the pool it runs on.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/error.hpp"

namespace quarrix {

class ThreadPool {
 public:
  // Starts `num_threads` threads named `name_prefix` followed by their index (0, 1, ...). Fails with the
  // system's text when a thread cannot be started.
  static plat::Result<std::shared_ptr<ThreadPool>> create(std::size_t num_threads, const std::string& name_prefix);

  // Stops the threads once the queued tasks have run.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t num_threads() const { return threads_.size(); }

  // Runs every task on the pool and returns when all have ended. A task that throws ends there; the
  // exception goes no further.
  void run_all(std::vector<std::function<void()>> tasks);

 private:
  struct Batch {
    std::size_t remaining = 0;
    std::condition_variable done;
  };
  struct Job {
    std::function<void()> task;
    std::shared_ptr<Batch> batch;
  };

  ThreadPool() = default;
  void worker_loop(const std::string& name);
  // Runs one job outside the lock and marks it done in its batch.
  void run_job(Job& job, std::unique_lock<std::mutex>& guard);
  void stop_and_join();

  std::mutex lock_;
  std::condition_variable work_ready_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quarrix
