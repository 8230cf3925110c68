#pragma once
// Which records put into the sink have reached the server. Records are numbered in the order they
// enter the topic buffers (for the watcher that is channel order: it is the only producer and the
// channel keeps order). A flush turns the oldest records of a topic into one batch in flight; the
// sink later reports the batch delivered or lost, in any order. The watcher stores a file's new
// offset only once every record numbered before the end of that read was delivered, and the backfill
// stores a topic's offsets only when none of its batches is in flight or lost.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace tw {

class DeliveryLedger {
 public:
  using BatchId = std::uint64_t;

  // Watcher side: one more record is in the channel.
  void note_sent();
  std::uint64_t sent_count() const;

  // Buffer side: the next record entered `topic`'s buffer.
  void note_buffered(std::string_view topic);
  // Buffer side: the oldest `count` records of `topic`'s buffer left as one batch. Its outcome
  // follows through `note_delivered`.
  BatchId note_flushed(std::string_view topic, std::size_t count);
  // Sink side, from any thread: the batch reached the server (`ok`) or is lost. Once per batch.
  void note_delivered(BatchId batch, bool ok);

  // Every record numbered below this was delivered. A lost record stops it for good (until a restart
  // reads its file again from the last delivered offset).
  std::uint64_t delivered_below() const;

  // Batches still in flight, and batches lost since the ledger was made.
  std::size_t in_flight() const;
  std::size_t lost() const;

 private:
  using Buffered = std::deque<std::uint64_t>;  // a topic's record numbers not yet flushed, ascending

  Buffered& buffered_locked(std::string_view topic);

  mutable std::mutex mutex_;
  std::uint64_t sent_ = 0;
  std::uint64_t buffered_ = 0;
  BatchId next_batch_ = 0;
  std::map<std::string, Buffered, std::less<>> topics_;
  std::map<BatchId, std::uint64_t> flights_;  // batch in flight -> its lowest record number
  std::multiset<std::uint64_t> flight_firsts_;
  std::size_t lost_ = 0;
  std::uint64_t lost_from_ = std::numeric_limits<std::uint64_t>::max();
};

}  // namespace tw
