/*
 * Numbers records as they are buffered and follows each number from its topic's queue into a batch
 * in flight, until the batch is reported. One mutex guards all of this state, so buffering and
 * reporting may happen on different threads.
 */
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

DeliveryLedger::Buffered& DeliveryLedger::buffered_locked(std::string_view topic) {
  auto it = topics_.find(topic);
  if (it == topics_.end()) it = topics_.emplace(std::string(topic), Buffered()).first;
  return it->second;
}

void DeliveryLedger::note_buffered(std::string_view topic) {
  std::lock_guard lock(mutex_);
  buffered_locked(topic).push_back(buffered_++);
}

DeliveryLedger::BatchId DeliveryLedger::note_flushed(std::string_view topic, std::size_t count) {
  std::lock_guard lock(mutex_);
  auto& q = buffered_locked(topic);
  count = std::min(count, q.size());
  const BatchId id = next_batch_++;
  if (count == 0) return id;  // an empty batch: nothing to wait for, its outcome is ignored
  // The queue is ascending, so its front is the batch's lowest number, which alone is enough to
  // hold `delivered_below` back.
  const std::uint64_t first = q.front();
  q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(count));
  flights_.emplace(id, first);
  flight_firsts_.insert(first);
  return id;
}

void DeliveryLedger::note_delivered(BatchId batch, bool ok) {
  std::lock_guard lock(mutex_);
  auto it = flights_.find(batch);
  // Ids of empty batches and of batches already reported are not in the map, so reporting them
  // changes nothing.
  if (it == flights_.end()) return;
  if (!ok) {
    ++lost_;
    lost_from_ = std::min(lost_from_, it->second);
  }
  flight_firsts_.erase(flight_firsts_.find(it->second));
  flights_.erase(it);
}

// Say topic A buffered records 0 and 2, and topic B record 1. With A's batch delivered and 1 still
// queued the result is 1; with B's delivered too it is 3, the next number. Had A's batch been
// lost, it would stay 0.
std::uint64_t DeliveryLedger::delivered_below() const {
  std::lock_guard lock(mutex_);
  std::uint64_t w = std::min(buffered_, lost_from_);
  if (!flight_firsts_.empty()) w = std::min(w, *flight_firsts_.begin());
  for (const auto& [topic, q] : topics_) {
    if (!q.empty()) w = std::min(w, q.front());
  }
  return w;
}

std::size_t DeliveryLedger::in_flight() const {
  std::lock_guard lock(mutex_);
  return flights_.size();
}

std::size_t DeliveryLedger::lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

}  // namespace tw
