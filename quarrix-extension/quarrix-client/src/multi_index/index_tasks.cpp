#include "quarrix-extension/quarrix-client/src/multi_index/index_tasks.hpp"

#include <deque>
#include <system_error>

namespace quarrix::client {
namespace {

// Threads that wait for work, run it, and wait again; never stopped.
class HelperPool {
 public:
  explicit HelperPool(std::size_t threads) {
    for (std::size_t t = 0; t < threads; ++t) {
      try {
        std::thread([this] { loop(); }).detach();
        ++started_;
      } catch (const std::system_error&) {
        break;  // fewer helpers; the calling threads do the rest
      }
    }
  }

  void post(std::size_t count, const std::function<void()>& work) {
    if (started_ == 0) return;
    {
      std::lock_guard guard(mutex_);
      for (std::size_t i = 0; i < count && i < started_; ++i) queue_.push_back(work);
    }
    ready_.notify_all();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t started_ = 0;
};

std::size_t cores() { return std::max<std::size_t>(1, std::thread::hardware_concurrency()); }

}  // namespace

std::size_t index_task_threads(std::size_t tasks) { return std::min(tasks, cores()); }

void post_index_task_helpers(std::size_t helpers, const std::function<void()>& work) {
  // Made once and never destroyed: its threads outlive every caller, to the end of the process.
  static HelperPool* const pool = new HelperPool(cores() - 1);
  pool->post(helpers, work);
}

}  // namespace quarrix::client
