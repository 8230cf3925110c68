/*
 * Keeps records in arrival order under one mutex, with a running byte total that pushes raise and
 * pops lower. Closing refuses new records only; those already queued can still be popped.
 */
#include "tidewright/src/hooks/hook_record_queue.hpp"

#include "tidewright/src/tables/session_tables.hpp"

namespace tw {

HookRecordQueue::Offer HookRecordQueue::try_push(SessionRecord record) {
  const std::size_t size = record_bytes(record);
  std::lock_guard lock(mutex_);
  if (closed_) return Offer::Closed;
  // The subtraction cannot wrap, since `bytes_` never exceeds the capacity. With 100 allowed and
  // 90 held, a size of 11 is over the 10 left.
  if (records_.size() >= capacity_ || size > byte_capacity_ - bytes_) return Offer::Full;
  records_.push_back(Entry{std::move(record), size});
  bytes_ += size;
  return Offer::Queued;
}

std::optional<SessionRecord> HookRecordQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (records_.empty()) return std::nullopt;
  Entry entry = std::move(records_.front());
  records_.pop_front();
  bytes_ -= entry.bytes;
  return std::move(entry.record);
}

std::size_t HookRecordQueue::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

std::size_t HookRecordQueue::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void HookRecordQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace tw
