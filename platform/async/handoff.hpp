#pragma once
// A one-shot value handed from any thread (a blocking library's thread, a callback) to one
// coroutine on the Asio runtime, which may wait for it with a deadline. The first `set` wins; a
// value set before the coroutine waits is kept for it.
//
// Safe on a multi-threaded runtime: the waiting coroutine is resumed through a post to its own
// executor, never inline from the setting thread.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/posted_handler.hpp"

namespace plat {

template <typename T>
class Handoff : public std::enable_shared_from_this<Handoff<T>> {
 public:
  static std::shared_ptr<Handoff> create() { return std::shared_ptr<Handoff>(new Handoff()); }

  // Hands `value` over; ignored when a value was set already.
  void set(T value) {
    PostedHandler<std::optional<T>> waiter;
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(mutex_);
      if (set_) return;
      set_ = true;
      if (!waiter_) {
        value_.emplace(std::move(value));
        return;
      }
      waiter = std::move(waiter_);
      timer = std::move(timer_);
    }
    waiter.post(std::optional<T>(std::move(value)));
    if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }

  // The value, waiting as long as it takes. Only one coroutine may wait.
  asio::awaitable<T> wait() {
    auto value = co_await wait_impl(std::nullopt);
    co_return std::move(*value);
  }

  // The value, or nothing when `deadline` passes first. Only one coroutine may wait.
  asio::awaitable<std::optional<T>> wait_until(std::chrono::steady_clock::time_point deadline) {
    return wait_impl(deadline);
  }

 private:
  Handoff() = default;

  asio::awaitable<std::optional<T>> wait_impl(std::optional<std::chrono::steady_clock::time_point> deadline) {
    const auto executor = co_await asio::this_coro::executor;
    auto self = this->shared_from_this();
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto initiation = [self, executor, deadline](auto handler) {
      std::lock_guard lock(self->mutex_);
      PostedHandler<std::optional<T>> waiter(std::move(handler), executor);
      if (self->set_) {
        auto value = std::move(self->value_);
        self->value_.reset();
        waiter.post(std::move(value));
        return;
      }
      self->waiter_ = std::move(waiter);
      if (!deadline) return;
      // The timer starts while the lock is held, so `set` cannot cancel it before it runs.
      self->timer_ = std::make_shared<asio::steady_timer>(executor, *deadline);
      self->timer_->async_wait([self](const std::error_code&) { self->expire(); });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(initiation,
                                                                                                   asio::use_awaitable);
  }

  void expire() {
    PostedHandler<std::optional<T>> waiter;
    {
      std::lock_guard lock(mutex_);
      waiter = std::move(waiter_);
      timer_.reset();
    }
    waiter.post(std::optional<T>());
  }

  mutable std::mutex mutex_;
  bool set_ = false;
  std::optional<T> value_;
  PostedHandler<std::optional<T>> waiter_;
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace plat
