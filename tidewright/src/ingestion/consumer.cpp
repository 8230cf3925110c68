#include "tidewright/src/ingestion/consumer.hpp"

#include <algorithm>
#include <chrono>

#include <spdlog/spdlog.h>

#include "tidewright/src/ingestion/topic_buffers.hpp"

namespace tw {

asio::awaitable<void> run_consumer(SharedSender sender, std::size_t batch_size, std::uint64_t flush_interval_ms,
                                   std::shared_ptr<RecordChannel> receiver, std::shared_ptr<DeliveryLedger> ledger) {
  TopicBuffers buffers(sender, batch_size, flush_interval_ms);
  if (ledger) buffers.track_delivery(std::move(ledger));
  // An interval of 0 would make the idle wait end at once, again and again; wait at least a millisecond.
  const auto wait = std::max<std::chrono::nanoseconds>(buffers.flush_interval(), std::chrono::milliseconds(1));

  for (;;) {
    std::optional<SessionRecord> record;
    if (buffers.empty()) {
      // Nothing to flush: no idle timer is needed until a record arrives.
      record = co_await receiver->receive();
      if (!record) break;
    } else {
      RecordChannel::Received received = co_await receiver->receive_for(wait);
      if (std::holds_alternative<RecordChannel::Closed>(received)) break;
      auto* arrived = std::get_if<SessionRecord>(&received);
      if (!arrived) {
        if (auto st = co_await buffers.flush_if_due(); !st) spdlog::error("Flush error: {}", st.error().message());
        continue;
      }
      record = std::move(*arrived);
    }
    // Appending is synchronous: only a full topic costs a suspension.
    if (auto full = buffers.append(std::move(*record))) {
      if (auto st = co_await buffers.flush_topic(std::string(*full)); !st) {
        spdlog::error("Write error: {}", st.error().message());
      }
    }
  }

  spdlog::info("Consumer: channel closed, flushing...");
  if (auto st = co_await buffers.shutdown(); !st) spdlog::error("Shutdown flush error: {}", st.error().message());
  spdlog::info("Consumer: shutdown complete");
}

}  // namespace tw
