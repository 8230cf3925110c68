#pragma once
// Test support: a sink that records what it is given and can be told to fail.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tidewright/src/ingestion/batch_sender.hpp"

namespace tw::testing {

class RecordingSender : public BatchSender {
 public:
  struct Sent {
    std::string topic;
    std::int64_t rows;
  };

  asio::awaitable<plat::Status> send_batch(std::string topic, plat::arrow::RecordBatchPtr batch) override {
    std::lock_guard lock(mutex);
    if (failing_topics.count(topic) != 0) co_return plat::fail("refused " + topic);
    sent.push_back({topic, batch->num_rows()});
    co_return plat::Status{};
  }
  asio::awaitable<void> close() override {
    std::lock_guard lock(mutex);
    ++closed;
    co_return;
  }

  std::mutex mutex;
  std::vector<Sent> sent;
  std::set<std::string> failing_topics;
  int closed = 0;
};

}  // namespace tw::testing
