#pragma once
// Runs one function over a list of inputs and returns the results in input order, either one after
// another on the calling thread or in parallel on a pool of named worker threads.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarrix/src/core/thread_pool.hpp"
#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix {

class Executor {
 public:
  // Work runs on the caller's thread.
  static Executor single_thread() { return Executor(nullptr); }
  // A pool of exactly `num_threads` threads named `name_prefix` followed by 0, 1, ...; SystemError when the
  // pool cannot be made.
  static Result<Executor> pooled(std::size_t num_threads, const std::string& name_prefix);

  bool is_pooled() const { return pool_ != nullptr; }

  // `f(input)` for every input, in input order, or an error. `f` returns a `Result<R>` and must be
  // callable from several threads at once.
  //
  // Single-threaded: the first error is returned and later inputs are not processed.
  // Pooled: every input is processed; the error that arrives first is returned; a task that ends
  // without a result (a fault inside `f`) makes the map fail with InternalError.
  template <typename F, typename In>
  auto map(F&& f, std::vector<In> inputs) const
      -> Result<std::vector<typename std::invoke_result_t<F&, In&>::value_type>>;

 private:
  explicit Executor(std::shared_ptr<ThreadPool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<ThreadPool> pool_;
};

template <typename F, typename In>
auto Executor::map(F&& f, std::vector<In> inputs) const
    -> Result<std::vector<typename std::invoke_result_t<F&, In&>::value_type>> {
  using R = typename std::invoke_result_t<F&, In&>::value_type;
  std::vector<R> out;
  if (!pool_) {
    out.reserve(inputs.size());
    for (In& input : inputs) {
      auto result = f(input);
      if (!result) return tl::unexpected<QuarrixError>(std::move(result).error());
      out.push_back(std::move(*result));
    }
    return out;
  }

  const std::size_t n = inputs.size();
  if (n == 0) return out;
  // The channel: (position, result) pairs in arrival order.
  std::mutex channel_lock;
  std::vector<std::pair<std::size_t, Result<R>>> arrivals;
  arrivals.reserve(n);
  std::vector<std::function<void()>> tasks;
  tasks.reserve(n);
  for (std::size_t pos = 0; pos < n; ++pos) {
    tasks.emplace_back([&, pos] {
      Result<R> result = f(inputs[pos]);
      std::lock_guard guard(channel_lock);
      arrivals.emplace_back(pos, std::move(result));
    });
  }
  pool_->run_all(std::move(tasks));

  std::vector<std::optional<R>> slots(n);
  std::size_t placed = 0;
  for (auto& [pos, result] : arrivals) {
    if (!result) return tl::unexpected<QuarrixError>(std::move(result).error());
    slots[pos] = std::move(*result);
    ++placed;
  }
  if (placed < n) return tl::unexpected<QuarrixError>(QuarrixError::internal_error("One of the mapped execution failed."));
  out.reserve(n);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace quarrix
