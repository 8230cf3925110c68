#pragma once
// The result of background work: already failed, or pending on a one-shot channel. Waiting on a
// pending result whose worker went away without sending gives SystemError with the failure message.

#include <future>
#include <optional>
#include <string>
#include <utility>

#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix {

template <typename T>
class FutureResult {
 public:
  static FutureResult failed(QuarrixError error) {
    FutureResult r;
    r.error_ = std::move(error);
    return r;
  }

  // A pending result and the sending side that the background work owns.
  static std::pair<FutureResult, std::promise<Result<T>>> pending(std::string failure_message) {
    std::promise<Result<T>> sender;
    FutureResult r;
    r.future_ = sender.get_future();
    r.failure_message_ = std::move(failure_message);
    return {std::move(r), std::move(sender)};
  }

  // Blocks until the work sends its result.
  Result<T> wait() {
    if (error_) return tl::unexpected<QuarrixError>(*error_);
    try {
      return future_.get();
    } catch (const std::future_error&) {
      return tl::unexpected<QuarrixError>(QuarrixError::system_error(failure_message_));
    }
  }

 private:
  FutureResult() = default;

  std::optional<QuarrixError> error_;
  std::future<Result<T>> future_;
  std::string failure_message_;
};

}  // namespace quarrix
