#include "quarrix/src/core/thread_pool.hpp"

#include <exception>
#include <system_error>

#include "quarrix/common/thread_name.hpp"

namespace quarrix {

namespace {

// The pool whose worker the calling thread is, if any.
thread_local const ThreadPool* current_pool = nullptr;

}  // namespace

plat::Result<std::shared_ptr<ThreadPool>> ThreadPool::create(std::size_t num_threads, const std::string& name_prefix) {
  if (num_threads == 0) return plat::fail("a thread pool needs at least one thread", plat::ErrorKind::InvalidInput);
  std::shared_ptr<ThreadPool> pool(new ThreadPool());
  try {
    pool->threads_.reserve(num_threads);
    for (std::size_t i = 0; i < num_threads; ++i) {
      std::string name = name_prefix + std::to_string(i);
      pool->threads_.emplace_back([raw = pool.get(), name = std::move(name)] { raw->worker_loop(name); });
    }
  } catch (const std::system_error& e) {
    pool->stop_and_join();
    return plat::fail(e.what(), plat::ErrorKind::Other);
  }
  return pool;
}

ThreadPool::~ThreadPool() { stop_and_join(); }

void ThreadPool::stop_and_join() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : threads_) {
    if (!t.joinable()) continue;
    // The last reference may go inside one of our own tasks; that thread ends by itself.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

void ThreadPool::run_job(Job& job, std::unique_lock<std::mutex>& guard) {
  guard.unlock();
  try {
    job.task();
  } catch (...) {
    // An internal fault inside a task: the task delivers nothing, and the batch's owner notices.
  }
  guard.lock();
  if (--job.batch->remaining == 0) {
    job.batch->done.notify_all();
    // A worker waiting for this batch waits on the work signal (see run_all).
    work_ready_.notify_all();
  }
}

void ThreadPool::worker_loop(const std::string& name) {
  set_current_thread_name(name);
  current_pool = this;
  std::unique_lock guard(lock_);
  for (;;) {
    work_ready_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to run
    Job job = std::move(queue_.front());
    queue_.pop_front();
    run_job(job, guard);
  }
}

void ThreadPool::run_all(std::vector<std::function<void()>> tasks) {
  if (tasks.empty()) return;
  auto batch = std::make_shared<Batch>();
  std::unique_lock guard(lock_);
  batch->remaining = tasks.size();
  for (auto& task : tasks) queue_.push_back(Job{std::move(task), batch});
  work_ready_.notify_all();
  if (current_pool != this) {
    batch->done.wait(guard, [&] { return batch->remaining == 0; });
    return;
  }
  // One of our own workers: it runs queued tasks (of any batch) until its batch is done, so that nested
  // use of the pool cannot leave every worker waiting.
  while (batch->remaining > 0) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      run_job(job, guard);
      continue;
    }
    work_ready_.wait(guard, [&] { return batch->remaining == 0 || !queue_.empty(); });
  }
}

}  // namespace quarrix
