#pragma once
// Which records that the watcher put into the record channel have reached the sink. Records are
// numbered in channel order (the watcher is the only producer and the channel keeps order); the
// watcher stores a file's new offset only once every record numbered before the end of that read has
// been delivered, so a batch that failed to send never has its offsets saved as if it had been sent.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tw {

class DeliveryLedger {
 public:
  // Watcher side: one more record is in the channel.
  void note_sent();
  std::uint64_t sent_count() const;

  // Consumer side: the next record of the channel entered `topic`'s buffer.
  void note_buffered(std::string_view topic);
  // Consumer side: the oldest `count` records of `topic`'s buffer were sent (`ok`) or lost.
  void note_flushed(std::string_view topic, std::size_t count, bool ok);

  // Every record numbered below this was delivered. A lost record stops it for good (until a restart
  // reads its file again from the last delivered offset).
  std::uint64_t delivered_below() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t sent_ = 0;
  std::uint64_t buffered_ = 0;
  std::map<std::string, std::deque<std::uint64_t>, std::less<>> outstanding_;
  std::uint64_t lost_from_ = std::numeric_limits<std::uint64_t>::max();
};

}  // namespace tw
