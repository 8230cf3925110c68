#pragma once
// A mutex for coroutines: `co_await mutex.lock()` waits without blocking a thread and returns a
// guard that unlocks when it goes out of scope. Waiters get the lock in arrival order. Safe on a
// multi-threaded runtime: a waiter is resumed through a post to its own executor.

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/async/posted_handler.hpp"

namespace plat {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Releases the lock early; does nothing when it is released already.
    void unlock() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock() {
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
    }
    const auto executor = co_await asio::this_coro::executor;
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto initiation = [this, executor](auto handler) {
      PostedHandler<> waiter(std::move(handler), executor);
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        waiter.post();
        return;
      }
      waiters_.push_back(std::move(waiter));
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  // Hands the lock straight to the oldest waiter, if any.
  void unlock() {
    PostedHandler<> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next.post();
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<PostedHandler<>> waiters_;
};

}  // namespace plat
