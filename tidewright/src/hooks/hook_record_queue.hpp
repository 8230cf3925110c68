#pragma once
// The hook receiver's own bounded queue of records. Offering never waits: a record that does not fit
// is handed back to the caller.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "tidewright/src/parser/session_record.hpp"

namespace tw {

class HookRecordQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  enum class Offer { Queued, Full, Closed };

  explicit HookRecordQueue(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  Offer try_push(SessionRecord record);
  // The oldest queued record, if any.
  std::optional<SessionRecord> try_pop();
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

  // The receiving end is gone: every later offer is refused as closed.
  void close();

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<SessionRecord> records_;
  bool closed_ = false;
};

}  // namespace tw
