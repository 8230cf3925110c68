#pragma once
// The hook receiver's own bounded queue of records, bounded by count and by the bytes its records
// hold. Offering never waits: a record that does not fit is handed back to the caller.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "tidewright/src/parser/session_record.hpp"

namespace tw {

class HookRecordQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;
  static constexpr std::size_t kDefaultByteCapacity = std::size_t{64} << 20;

  enum class Offer { Queued, Full, Closed };

  explicit HookRecordQueue(std::size_t capacity = kDefaultCapacity, std::size_t byte_capacity = kDefaultByteCapacity)
      : capacity_(capacity), byte_capacity_(byte_capacity) {}

  // Full when the queue holds `capacity` records, or when the record's bytes (`record_bytes`) would
  // take the queue beyond `byte_capacity`.
  Offer try_push(SessionRecord record);
  // The oldest queued record, if any.
  std::optional<SessionRecord> try_pop();
  std::size_t size() const;
  // The bytes the queued records hold.
  std::size_t bytes() const;
  std::size_t capacity() const { return capacity_; }

  // The receiving end is gone: every later offer is refused as closed.
  void close();

 private:
  struct Entry {
    SessionRecord record;
    std::size_t bytes;
  };

  const std::size_t capacity_;
  const std::size_t byte_capacity_;
  mutable std::mutex mutex_;
  std::deque<Entry> records_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
};

}  // namespace tw
