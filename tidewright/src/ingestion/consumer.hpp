#pragma once
// The streaming consumer: gathers the records of the channel per topic and flushes them by size,
// after an idle interval, and when the channel closes.

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "tidewright/src/ingestion/batch_sender.hpp"
#include "tidewright/src/ingestion/delivery_ledger.hpp"
#include "tidewright/src/ingestion/record_channel.hpp"

namespace tw {

// Ends once the channel is closed and emptied, after a final flush and the sink's close. Run it on a
// strand (or a single-threaded context): its receive and its idle timer must not run in parallel.
// With a ledger, every record taken from the channel and every flush is reported to it.
asio::awaitable<void> run_consumer(SharedSender sender, std::size_t batch_size, std::uint64_t flush_interval_ms,
                                   std::shared_ptr<RecordChannel> receiver,
                                   std::shared_ptr<DeliveryLedger> ledger = nullptr);

}  // namespace tw
