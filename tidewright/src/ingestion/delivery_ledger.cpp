#include "tidewright/src/ingestion/delivery_ledger.hpp"

#include <algorithm>

namespace tw {

void DeliveryLedger::note_sent() {
  std::lock_guard lock(mutex_);
  ++sent_;
}

std::uint64_t DeliveryLedger::sent_count() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void DeliveryLedger::note_buffered(std::string_view topic) {
  std::lock_guard lock(mutex_);
  auto it = outstanding_.find(topic);
  if (it == outstanding_.end()) it = outstanding_.emplace(std::string(topic), std::deque<std::uint64_t>()).first;
  it->second.push_back(buffered_++);
}

void DeliveryLedger::note_flushed(std::string_view topic, std::size_t count, bool ok) {
  std::lock_guard lock(mutex_);
  auto it = outstanding_.find(topic);
  if (it == outstanding_.end()) return;
  auto& q = it->second;
  count = std::min(count, q.size());
  if (!ok && count > 0) lost_from_ = std::min(lost_from_, q.front());
  q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(count));
}

std::uint64_t DeliveryLedger::delivered_below() const {
  std::lock_guard lock(mutex_);
  std::uint64_t w = std::min(buffered_, lost_from_);
  for (const auto& [topic, q] : outstanding_) {
    if (!q.empty()) w = std::min(w, q.front());
  }
  return w;
}

}  // namespace tw
