#pragma once
// The hand-off of one table's batches from the export's sink, which puts them as they arrive, to the
// thread that writes them into the table's file, which takes them as the file's writer asks. At most
// `capacity` batches wait between the two, so a writer that falls behind holds the sender back
// instead of letting batches pile up in memory.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "platform/arrow/record_batch.hpp"
#include "platform/error/error.hpp"

namespace tw {

class BatchFeed {
 public:
  explicit BatchFeed(std::size_t capacity);

  // Hands `batch` to the reader, waiting while `capacity` batches wait. False, the batch dropped,
  // once the reader has stopped or the feed was ended.
  bool put(plat::arrow::RecordBatchPtr batch);
  // No batch follows: the reader takes those waiting, then the end.
  void end();
  // The batches end in `reason` instead: the reader's next take fails with it.
  void abort(std::string reason);
  // Reader side, waiting for a batch: the next one, nullptr at the end, or the abort's error.
  plat::Result<plat::arrow::RecordBatchPtr> take();
  // Reader side: it takes nothing more; puts return false from now on.
  void stop_reading();

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<plat::arrow::RecordBatchPtr> waiting_;
  bool ended_ = false;
  bool reader_stopped_ = false;
  std::optional<std::string> aborted_;
};

}  // namespace tw
