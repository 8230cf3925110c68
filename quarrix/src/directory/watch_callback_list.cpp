/*
 * Keeps callbacks as weak references and runs the live ones on a detached thread for each
 * broadcast. The mutex guards only the entries and is released before callbacks run, so a callback
 * may itself subscribe or broadcast.
 */
#include "quarrix/src/directory/watch_callback_list.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include "quarrix/common/thread_name.hpp"

namespace quarrix {

WatchRegistration WatchCallbackList::subscribe(WatchCallbackFn callback) {
  auto registration = std::make_shared<const WatchCallbackFn>(std::move(callback));
  std::unique_lock lock(mutex_);
  // The list converts this to a weak reference; the strong one moves to the caller, whose
  // registration alone keeps the callback alive between broadcasts.
  entries_.push_back(registration);
  return WatchRegistration(std::move(registration));
}

std::size_t WatchCallbackList::entry_count() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

FutureResult<void> WatchCallbackList::broadcast() {
  std::vector<std::shared_ptr<const WatchCallbackFn>> batch;
  {
    std::unique_lock lock(mutex_);
    std::size_t i = 0;
    while (i < entries_.size()) {
      if (auto live = entries_[i].lock()) {
        batch.push_back(std::move(live));
        ++i;
      } else {
        // The index stays put, because the entry moved in from the end has not been checked yet.
        entries_[i] = std::move(entries_.back());
        entries_.pop_back();
      }
    }
  }
  auto [result, sender] = FutureResult<void>::pending("One of the callback panicked.");
  if (batch.empty()) {
    sender.set_value({});
    return std::move(result);
  }
  try {
    std::thread([batch = std::move(batch), sender = std::move(sender)]() mutable {
      set_current_thread_name("watch-callbacks");
      try {
        for (const auto& callback : batch) (*callback)();
      } catch (...) {
        return;  // the sender goes unsent: a waiter sees the failure message
      }
      // The references are dropped before the result is sent, so a waiter does not resume while
      // this batch still holds callbacks.
      batch.clear();
      sender.set_value({});
    }).detach();
  } catch (const std::system_error&) {
    // The thread could not start: batch and sender are released without any call.
  }
  return std::move(result);
}

}  // namespace quarrix
