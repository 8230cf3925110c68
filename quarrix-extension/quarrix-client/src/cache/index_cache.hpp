#pragma once
// The process-wide cache of opened indexes: each key is opened once, however many threads ask for it
// at the same time, and shared afterwards. A failed open is not remembered; the next call opens the
// location again. Beyond the capacity, an open first evicts the opened entry used least recently.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/concurrent/sharded_map.hpp"
#include "quarrix-extension/quarrix-client/src/cache/index_location.hpp"
#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix::client {

inline constexpr std::uint64_t kDefaultIndexCacheCapacity = 256;

template <typename T>
class IndexCache {
 public:
  using Value = std::shared_ptr<const T>;
  // Opens the location; on failure the display text of the error.
  using Opener = std::function<tl::expected<Value, std::string>()>;

  // Filled once: empty until the first open has finished, then the value or the failure text for
  // good. An opener that throws leaves it empty, and the next caller opens again.
  class Slot {
   public:
    // The outcome, running `open` when no outcome is there yet and nobody else is opening.
    tl::expected<Value, std::string> get_or_init(const std::function<tl::expected<Value, std::string>()>& open) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return state_ != State::Opening; });
      if (state_ == State::Empty) {
        state_ = State::Opening;
        lock.unlock();
        tl::expected<Value, std::string> outcome;
        try {
          outcome = open();
        } catch (...) {
          lock.lock();
          state_ = State::Empty;
          cv_.notify_all();
          throw;
        }
        lock.lock();
        if (outcome) {
          value_ = std::move(*outcome);
          state_ = State::Ready;
        } else {
          failure_ = std::move(outcome.error());
          state_ = State::Failed;
        }
        cv_.notify_all();
      }
      if (state_ == State::Ready) return value_;
      return tl::unexpected<std::string>(failure_);
    }

    // The value when the open has succeeded; null while empty, opening or failed.
    Value ready_value() const {
      std::lock_guard lock(mutex_);
      return state_ == State::Ready ? value_ : nullptr;
    }

   private:
    enum class State { Empty, Opening, Ready, Failed };
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    State state_ = State::Empty;
    Value value_;
    std::string failure_;
  };

  struct Entry {
    explicit Entry(std::uint64_t stamp) : last_used(stamp) {}
    Slot slot;
    std::atomic<std::uint64_t> last_used;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  explicit IndexCache(std::uint64_t capacity = kDefaultIndexCacheCapacity) : capacity_(capacity) {}
  IndexCache(const IndexCache&) = delete;
  IndexCache& operator=(const IndexCache&) = delete;

  // The value under `key`, opened with `open` when the key is new (or its last open failed).
  Result<Value> get_or_open(const std::string& key, const Opener& open) {
    EntryPtr entry = find_or_insert(key);
    entry->last_used.store(tick_.fetch_add(1), std::memory_order_relaxed);
    auto outcome = entry->slot.get_or_init([&]() -> tl::expected<Value, std::string> {
      evict_one_if_full();
      return open();
    });
    if (outcome) return std::move(*outcome);
    // Forget the failure, unless another entry has taken the key in the meantime.
    map_.erase_if([&](const std::string& k, const EntryPtr& e) { return e == entry && k == key; });
    return fail(QuarrixError::invalid_argument("index open failed: " + outcome.error()));
  }

  // Removes the entry of one key; the removed entry, or null. Holders of its value keep it.
  EntryPtr remove_key(const std::string& key) { return map_.erase(key).value_or(nullptr); }

  // Removes the entry of a location's key (as canonical_index_path gives it) and of every
  // credentialed variant of it; how many.
  std::size_t remove_location(std::string_view location_key) {
    return map_.erase_if([&](const std::string& k, const EntryPtr&) { return is_key_of_location(k, location_key); });
  }

  void clear() { map_.clear(); }

  std::size_t size() const { return map_.size(); }
  bool contains(const std::string& key) const { return map_.find(key).has_value(); }
  std::uint64_t capacity() const { return capacity_; }

 private:
  EntryPtr find_or_insert(const std::string& key) {
    if (auto found = map_.find(key)) return *found;
    auto fresh = std::make_shared<Entry>(tick_.fetch_add(1));
    if (map_.insert_if_absent(key, fresh)) return fresh;
    // Another thread inserted it first; its entry may already be gone again, then retry.
    for (;;) {
      if (auto found = map_.find(key)) return *found;
      fresh = std::make_shared<Entry>(tick_.fetch_add(1));
      if (map_.insert_if_absent(key, fresh)) return fresh;
    }
  }

  // Evicts the opened entry with the oldest stamp when the map holds more than the capacity.
  // Entries still opening or failed are never chosen.
  void evict_one_if_full() {
    if (map_.size() <= capacity_) return;
    std::string victim;
    EntryPtr victim_entry;
    std::uint64_t oldest = 0;
    map_.for_each([&](const std::string& k, const EntryPtr& e) {
      if (!e->slot.ready_value()) return;
      const std::uint64_t stamp = e->last_used.load(std::memory_order_relaxed);
      if (!victim_entry || stamp < oldest) {
        victim = k;
        victim_entry = e;
        oldest = stamp;
      }
    });
    if (victim_entry) {
      map_.erase_if([&](const std::string& k, const EntryPtr& e) { return e == victim_entry && k == victim; });
    }
  }

  plat::ShardedMap<std::string, EntryPtr> map_;
  std::uint64_t capacity_;
  std::atomic<std::uint64_t> tick_{0};
};

}  // namespace quarrix::client
