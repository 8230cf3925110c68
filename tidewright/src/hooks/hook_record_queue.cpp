#include "tidewright/src/hooks/hook_record_queue.hpp"

namespace tw {

HookRecordQueue::Offer HookRecordQueue::try_push(SessionRecord record) {
  std::lock_guard lock(mutex_);
  if (closed_) return Offer::Closed;
  if (records_.size() >= capacity_) return Offer::Full;
  records_.push_back(std::move(record));
  return Offer::Queued;
}

std::optional<SessionRecord> HookRecordQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (records_.empty()) return std::nullopt;
  SessionRecord record = std::move(records_.front());
  records_.pop_front();
  return record;
}

std::size_t HookRecordQueue::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

void HookRecordQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace tw
