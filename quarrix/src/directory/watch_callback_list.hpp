#pragma once
// Callbacks run after meta.json changes. The list keeps registrations weakly; a registration is
// active while the caller holds its WatchRegistration. Broadcasts run the live callbacks on a
// "watch-callbacks" thread of their own.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "quarrix/src/directory/future_result.hpp"

namespace quarrix {

using WatchCallbackFn = std::function<void()>;

class WatchRegistration {
 public:
  WatchRegistration() = default;
  explicit WatchRegistration(std::shared_ptr<const WatchCallbackFn> callback) : callback_(std::move(callback)) {}

 private:
  std::shared_ptr<const WatchCallbackFn> callback_;
};

class WatchCallbackList {
 public:
  WatchRegistration subscribe(WatchCallbackFn callback);
  // Runs every live callback once, in list order, on a new thread; prunes ended registrations. With
  // no live callback it completes at once and starts nothing. A callback that throws ends the batch
  // and the result is SystemError "One of the callback panicked.".
  FutureResult<void> broadcast();
  // The number of entries, ended ones not yet pruned included.
  std::size_t entry_count() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::weak_ptr<const WatchCallbackFn>> entries_;
};

}  // namespace quarrix
