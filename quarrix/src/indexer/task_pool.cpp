/*
 * Runs submitted tasks on a fixed set of threads that share one queue. submit and stop change the
 * state under the same lock that loop waits on, so a task is either queued before stopping and
 * still run, or refused.
 */
#include "quarrix/src/indexer/task_pool.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

namespace quarrix {

Result<std::unique_ptr<TaskPool>> TaskPool::create(std::size_t num_threads, const std::string& name_prefix,
                                                   bool number_names, bool catch_faults) {
  std::unique_ptr<TaskPool> pool(new TaskPool(catch_faults));
  for (std::size_t i = 0; i < num_threads; ++i) {
    std::string name = number_names ? name_prefix + std::to_string(i) : name_prefix;
    try {
      pool->threads_.emplace_back([p = pool.get(), name] {
        // Linux limits thread names to 15 characters plus the terminator and rejects longer ones,
        // so a long prefix can cut off the number.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        p->loop();
      });
    } catch (const std::system_error& e) {
      pool->stop();
      return fail(QuarrixError::system_error(e.what()));
    }
  }
  return pool;
}

TaskPool::~TaskPool() { stop(); }

bool TaskPool::submit(std::function<void()> task) {
  {
    std::lock_guard guard(lock_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

void TaskPool::stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) {
    if (!t.joinable()) continue;
    // A thread cannot join itself, so it is detached instead.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void TaskPool::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock guard(lock_);
      ready_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
      // Tested on the queue, not on stopping_, so queued tasks are finished before the thread
      // ends.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The task runs with the lock released, so it can call submit itself without deadlock.
    if (catch_faults_) {
      try {
        task();
      } catch (...) {  // NOLINT(bugprone-empty-catch): the pool's fault handler discards what escapes.
      }
    } else {
      task();
    }
  }
}

}  // namespace quarrix
