/*
 * A bounded queue under one mutex, with one condition variable for both sides: each change of
 * state wakes all waiters, and each rechecks its own condition.
 */
#include "tidewright/src/ingestion/parquet/batch_feed.hpp"

namespace tw {

// A capacity of 0 would leave `put` waiting for room that never comes, so it becomes 1.
BatchFeed::BatchFeed(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

bool BatchFeed::put(plat::arrow::RecordBatchPtr batch) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return reader_stopped_ || ended_ || waiting_.size() < capacity_; });
  if (reader_stopped_ || ended_) return false;
  waiting_.push_back(std::move(batch));
  changed_.notify_all();
  return true;
}

void BatchFeed::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

void BatchFeed::abort(std::string reason) {
  std::lock_guard lock(mutex_);
  ended_ = true;
  aborted_ = std::move(reason);
  waiting_.clear();
  changed_.notify_all();
}

plat::Result<plat::arrow::RecordBatchPtr> BatchFeed::take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !waiting_.empty() || ended_; });
  // Checked before the empty queue, which `abort` also leaves behind; otherwise a failure would
  // read as a normal end.
  if (aborted_) return plat::fail(plat::Error(*aborted_));
  if (waiting_.empty()) return plat::arrow::RecordBatchPtr{};
  plat::arrow::RecordBatchPtr batch = std::move(waiting_.front());
  waiting_.pop_front();
  changed_.notify_all();
  return batch;
}

void BatchFeed::stop_reading() {
  std::lock_guard lock(mutex_);
  reader_stopped_ = true;
  waiting_.clear();
  changed_.notify_all();
}

}  // namespace tw
