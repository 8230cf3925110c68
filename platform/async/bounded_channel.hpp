#pragma once
// A bounded multi-producer queue for coroutines on the Asio runtime. Senders wait while it is full,
// receivers while it is empty; after `close` the values still queued are received before the end.
//
// A waiting coroutine sleeps on a timer of its own executor and is woken through a post to that
// executor, so coroutines that wait here must run on a strand (or a single-threaded context).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace plat {

template <typename T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Queues `value`, waiting while the channel is full. False (and the value dropped) once closed.
  asio::awaitable<bool> send(T value) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Waiter> waiter;
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
          wake_one(receivers_);
          co_return true;
        }
        waiter = std::make_shared<Waiter>(executor, std::chrono::steady_clock::time_point::max());
        senders_.push_back(waiter);
      }
      co_await wait(waiter);
      forget(senders_, waiter);
    }
  }

  // Queues `value` at once when there is room; false when full or closed (the value is kept).
  bool try_send(T& value) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    wake_one(receivers_);
    return true;
  }

  // From a thread outside the runtime: waits while the channel is full. False (and the value
  // dropped) once closed.
  bool send_blocking(T value) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    wake_one(receivers_);
    return true;
  }

  // The next value when one is queued, without waiting.
  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    wake_one(senders_);
    room_.notify_one();
    return std::optional<T>(std::move(value));
  }

  // The next value; none once the channel is closed and empty.
  asio::awaitable<std::optional<T>> receive() {
    auto r = co_await receive_until(std::chrono::steady_clock::time_point::max());
    if (auto* v = std::get_if<T>(&r)) co_return std::optional<T>(std::move(*v));
    co_return std::optional<T>();
  }

  struct TimedOut {};
  struct Closed {};
  using Received = std::variant<T, TimedOut, Closed>;

  // The next value, or TimedOut when nothing came within `timeout`, or Closed.
  asio::awaitable<Received> receive_for(std::chrono::nanoseconds timeout) {
    co_return co_await receive_until(std::chrono::steady_clock::now() + timeout);
  }

  // No further sends; queued values can still be received. Wakes every waiter.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    room_.notify_all();
    while (!receivers_.empty()) wake_one(receivers_);
    while (!senders_.empty()) wake_one(senders_);
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex, std::chrono::steady_clock::time_point deadline)
        : timer(ex, deadline) {}
    asio::steady_timer timer;
  };
  using Waiters = std::list<std::shared_ptr<Waiter>>;

  asio::awaitable<Received> receive_until(std::chrono::steady_clock::time_point deadline) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Waiter> waiter;
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          T value = std::move(items_.front());
          items_.pop_front();
          wake_one(senders_);
          room_.notify_one();
          co_return Received(std::move(value));
        }
        if (closed_) co_return Received(Closed{});
        if (std::chrono::steady_clock::now() >= deadline) co_return Received(TimedOut{});
        waiter = std::make_shared<Waiter>(executor, deadline);
        receivers_.push_back(waiter);
      }
      co_await wait(waiter);
      forget(receivers_, waiter);
    }
  }

  static asio::awaitable<void> wait(const std::shared_ptr<Waiter>& w) {
    co_await w->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  void forget(Waiters& list, const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mutex_);
    list.remove(w);
  }

  // Called with the mutex held: wakes the oldest waiter of `list` through its own executor.
  static void wake_one(Waiters& list) {
    if (list.empty()) return;
    std::shared_ptr<Waiter> w = std::move(list.front());
    list.pop_front();
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }

  mutable std::mutex mutex_;
  std::condition_variable room_;  // for senders on plain threads
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  Waiters receivers_;
  Waiters senders_;
};

}  // namespace plat
