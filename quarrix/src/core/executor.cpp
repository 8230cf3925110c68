/*
 * Builds an executor on a new thread pool, reporting a failed pool creation as a SystemError with
 * the pool's message.
 */
#include "quarrix/src/core/executor.hpp"

namespace quarrix {

Result<Executor> Executor::pooled(std::size_t num_threads, const std::string& name_prefix) {
  auto pool = ThreadPool::create(num_threads, name_prefix);
  if (!pool) return tl::unexpected<QuarrixError>(QuarrixError::system_error(pool.error().message()));
  return Executor(std::move(*pool));
}

}  // namespace quarrix
