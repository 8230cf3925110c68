#pragma once
// Pending records per topic, turned into one record batch of the topic's table and handed to the
// sink when a topic's list is full, when the stream has been idle, or at the end.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "tidewright/src/ingestion/batch_sender.hpp"
#include "tidewright/src/ingestion/delivery_ledger.hpp"
#include "tidewright/src/parser/session_record.hpp"

namespace tw {

class TopicBuffers {
 public:
  TopicBuffers(SharedSender sender, std::size_t batch_size, std::uint64_t flush_interval_ms);

  // Appends the record to its topic's list and flushes that topic once it holds `batch_size` records.
  asio::awaitable<plat::Status> push(SessionRecord record);
  // Appends the record to its topic's list without flushing; gives the topic when its list is full
  // and must be flushed (`flush_topic`) before the next record of it. The view lives until then.
  std::optional<std::string_view> append(SessionRecord&& record);
  // Builds the topic's pending records into a batch and hands it to the sink; the records leave the
  // buffer whatever the outcome, which the ledger learns.
  asio::awaitable<plat::Status> flush_topic(std::string topic);
  // Flushes every topic, stopping at the first failure.
  asio::awaitable<plat::Status> flush_all();
  // Flushes every topic when the interval has passed since the last complete flush and there is
  // something to flush.
  asio::awaitable<plat::Status> flush_if_due();
  // Flushes everything and, when that succeeded, closes the sink.
  asio::awaitable<plat::Status> shutdown();

  bool empty() const { return buffers_.empty(); }
  std::uint64_t records_sent() const { return records_sent_; }
  std::uint64_t batches_sent() const { return batches_sent_; }
  std::chrono::nanoseconds flush_interval() const { return flush_interval_; }
  const SharedSender& sender() const { return sender_; }
  // Where every record buffered, every flush and every delivery is counted; the buffers keep a ledger
  // of their own unless given one (the watcher shares its ledger with the consumer's buffers).
  void track_delivery(std::shared_ptr<DeliveryLedger> ledger) { ledger_ = std::move(ledger); }
  const DeliveryLedger& ledger() const { return *ledger_; }

 private:
  struct TopicHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view topic) const { return std::hash<std::string_view>()(topic); }
  };
  // A list whose records were sent, kept for its capacity.
  std::vector<SessionRecord> take_spare_list();

  std::unordered_map<std::string, std::vector<SessionRecord>, TopicHash, std::equal_to<>> buffers_;
  std::vector<std::vector<SessionRecord>> spare_lists_;
  SharedSender sender_;
  std::size_t batch_size_;
  std::uint64_t records_sent_ = 0;
  std::uint64_t batches_sent_ = 0;
  std::chrono::nanoseconds flush_interval_;
  std::chrono::steady_clock::time_point last_flush_;
  std::shared_ptr<DeliveryLedger> ledger_;
};

}  // namespace tw
