#pragma once
// Where record batches leave the agent: the Flight writer, the Parquet sink of the export, or the
// dry-run sink that keeps nothing. One sink object is shared between its users.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/arrow/record_batch.hpp"
#include "platform/error/error.hpp"

namespace tw {

class BatchSender {
 public:
  virtual ~BatchSender() = default;
  // Takes the batch over and ships it under `topic`.
  virtual asio::awaitable<plat::Status> send_batch(std::string topic, plat::arrow::RecordBatchPtr batch) = 0;
  // Finishes and releases every stream or file; problems are the sink's own to report.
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
