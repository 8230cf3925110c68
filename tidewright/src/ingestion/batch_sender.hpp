#pragma once
// Where record batches leave the agent: the Flight writer, the Parquet sink of the export, or the
// dry-run sink that keeps nothing. One sink object is shared between its users.

#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/arrow/record_batch.hpp"
#include "platform/error/error.hpp"

namespace tw {

// Told once whether a batch that a sink accepted has reached its destination. May be called from any
// thread, before or after `send_batch_tracked` returns.
using DeliveryNote = std::function<void(bool delivered)>;

class BatchSender {
 public:
  virtual ~BatchSender() = default;
  // Takes the batch over and ships it under `topic`. For a sink that writes at once (files, the dry
  // run), success means the batch is stored.
  virtual asio::awaitable<plat::Status> send_batch(std::string topic, plat::arrow::RecordBatchPtr batch) = 0;
  // As `send_batch`, for a sink that may learn only later whether a batch arrived: success means the
  // sink accepted the batch, and `delivered` is then called exactly once with the outcome. On an
  // error `delivered` is never called.
  virtual asio::awaitable<plat::Status> send_batch_tracked(std::string topic, plat::arrow::RecordBatchPtr batch,
                                                           DeliveryNote delivered) {
    auto st = co_await send_batch(std::move(topic), std::move(batch));
    if (st && delivered) delivered(true);
    co_return st;
  }
  // Whether batches whose delivery failed are kept and sent again until they arrive (live watching)
  // rather than reported lost (a backfill, which reads their files again next time).
  virtual void set_redelivery(bool on) { (void)on; }
  // Whether the destination stopped taking data: a call that made no progress was cancelled while
  // batches were not kept for redelivery. Every later send fails at once rather than waiting on it too.
  virtual bool stalled() const { return false; }
  // Finishes and releases every stream or file; problems are the sink's own to report. Afterwards
  // every accepted batch has had its outcome told.
  virtual asio::awaitable<void> close() { co_return; }
  // Checks one topic before anything is sent.
  virtual asio::awaitable<plat::Status> preflight(std::string topic) {
    (void)topic;
    co_return plat::Status{};
  }
};

using SharedSender = std::shared_ptr<BatchSender>;

// Accepts every batch and sends nothing.
class DryRunSender final : public BatchSender {
 public:
  asio::awaitable<plat::Status> send_batch(std::string, plat::arrow::RecordBatchPtr) override {
    co_return plat::Status{};
  }
};

}  // namespace tw
