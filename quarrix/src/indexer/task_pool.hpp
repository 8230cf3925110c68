#pragma once
// A fixed set of named threads taking tasks from one FIFO queue. With one thread, tasks run one at a
// time in submission order. Stopping runs the tasks already queued, then joins the threads.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix {

class TaskPool {
 public:
  // Threads named `name_prefix` followed by their index, or exactly `name_prefix` when `number_names`
  // is false. `catch_faults`: an exception escaping a task is discarded and the thread lives on;
  // otherwise it ends the process.
  static Result<std::unique_ptr<TaskPool>> create(std::size_t num_threads, const std::string& name_prefix,
                                                  bool number_names, bool catch_faults);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False once the pool is stopping (the task is dropped).
  bool submit(std::function<void()> task);
  // Runs what is queued, then joins. Called from a pool thread, that thread is left to end by itself.
  void stop();

 private:
  TaskPool(bool catch_faults) : catch_faults_(catch_faults) {}
  void loop();

  bool catch_faults_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quarrix
