/*
 * Collects documents into blocks and passes each finished block to a compressor, either directly
 * or through a bounded queue to a dedicated thread. Stacked stores take the same route, so the
 * output keeps the order of the calls. With the thread, success from an operation may mean only
 * that its message was queued; a compression error surfaces at a later send or at close. The first
 * failure is latched and later operations are refused.
 */
#include "quarrix/src/store/store_writer.hpp"

#include "quarrix/common/thread_name.hpp"

namespace quarrix {
namespace {
constexpr std::size_t kQueueCapacity = 3;

IoStatus closed_error() { return io_fail(IoError::other("the document store writer is closed")); }
}  // namespace

StoreWriter::StoreWriter(WriteHandle output, Compressor compressor, std::size_t block_size, bool dedicated_thread)
    : block_size_(block_size), compressor_(static_cast<std::uint8_t>(compressor)) {
  DocStoreBlockCompressor block_compressor(std::move(output), compressor_);
  if (!dedicated_thread) {
    inline_.emplace(std::move(block_compressor));
    return;
  }
  worker_ = std::make_unique<Worker>();
  worker_->channel = std::make_shared<Channel>();
  // The thread writes its result through this pointer. The result is read only after the join,
  // which is why it needs no lock.
  Worker* worker = worker_.get();
  worker_->thread = std::thread(run, std::move(block_compressor), worker_->channel, worker);
}

StoreWriter::~StoreWriter() {
  // A std::thread destroyed while still joinable ends the process, so an unfinished writer must
  // join here.
  if (worker_ && !worker_->joined) {
    {
      std::lock_guard guard(worker_->channel->lock);
      worker_->channel->sender_closed = true;
      worker_->channel->abandoned = true;
    }
    worker_->channel->to_thread.notify_one();
    worker_->thread.join();
  }
}

void StoreWriter::run(DocStoreBlockCompressor compressor, std::shared_ptr<Channel> channel, Worker* worker) {
  set_current_thread_name("docstore-compressor-thread");
  IoStatus outcome;
  try {
    while (true) {
      std::unique_lock lock(channel->lock);
      channel->to_thread.wait(lock, [&] { return !channel->queue.empty() || channel->sender_closed; });
      // Tested before the queue, so waiting messages are discarded and the compressor is not
      // closed.
      if (channel->abandoned) {
        outcome = io_fail(IoError::other("the document store writer was dropped before close"));
        break;
      }
      if (channel->queue.empty()) break;  // closed and drained
      Message message = std::move(channel->queue.front());
      channel->queue.pop_front();
      // Released before compressing, so the writer can queue more blocks meanwhile.
      lock.unlock();
      channel->to_writer.notify_one();
      if (auto* c = std::get_if<CompressMessage>(&message)) {
        outcome = compressor.compress_block(c->block, c->num_docs);
      } else {
        outcome = compressor.append_store(std::get<StoreReader>(message));
      }
      if (!outcome) break;
    }
    if (outcome) outcome = compressor.close();
    worker->outcome = outcome;
  } catch (...) {
    worker->panic = std::current_exception();
  }
  {
    std::lock_guard guard(channel->lock);
    // Set on success, error and exception alike; otherwise a sender waiting on a full queue would
    // never wake.
    channel->receiver_gone = true;
    channel->queue.clear();
  }
  channel->to_writer.notify_one();
}

IoStatus StoreWriter::collect(bool closing) {
  if (worker_->joined) return io_fail(IoError::other("Thread already joined."));
  worker_->thread.join();
  worker_->joined = true;
  if (worker_->panic) return io_fail(IoError::other("Compressing thread panicked."));
  if (worker_->outcome && !*worker_->outcome) return *worker_->outcome;
  // Success counts only at close: while the sender is still open, the thread has no reason to end
  // without an error.
  if (closing && worker_->outcome) return {};
  return io_fail(IoError::other("Unidentified error."));
}

IoStatus StoreWriter::send(Message message) {
  Channel& channel = *worker_->channel;
  {
    std::unique_lock lock(channel.lock);
    // Blocks while three messages wait, which limits the memory held by blocks not yet compressed.
    channel.to_writer.wait(lock, [&] { return channel.queue.size() < kQueueCapacity || channel.receiver_gone; });
    if (!channel.receiver_gone) {
      channel.queue.push_back(std::move(message));
      lock.unlock();
      channel.to_thread.notify_one();
      return {};
    }
  }
  // The thread has ended (with an error): its outcome is the answer.
  return collect(false);
}

// Appends the offset table and the count, the layout document_in_block reads back. An empty block
// is skipped, so stack and close may call this at any time.
IoStatus StoreWriter::flush_block() {
  if (num_docs_in_block_ == 0) return {};
  for (std::uint32_t offset : offsets_) {
    for (int i = 0; i < 4; ++i) block_.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  }
  const auto count = static_cast<std::uint32_t>(offsets_.size());
  for (int i = 0; i < 4; ++i) block_.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
  IoStatus st;
  if (inline_) {
    st = inline_->compress_block(block_, num_docs_in_block_);
  } else {
    // The message gets a copy, so block_ keeps its allocation for the next block.
    st = send(CompressMessage{block_, num_docs_in_block_});
  }
  block_.clear();
  offsets_.clear();
  num_docs_in_block_ = 0;
  return st;
}

IoStatus StoreWriter::latch(IoStatus status) {
  if (!status && !failed_) failed_ = status.error();
  return status;
}

IoStatus StoreWriter::refuse_after_failure() const {
  // The compressor thread's outcome is collected once; later callers learn only that.
  if (worker_) return io_fail(IoError::other("Thread already joined."));
  return io_fail(*failed_);
}

IoStatus StoreWriter::store(std::span<const std::uint8_t> document) {
  if (failed_) return refuse_after_failure();
  if (closed_) return closed_error();
  // Taken before the insert, so it is the document's start.
  offsets_.push_back(static_cast<std::uint32_t>(block_.size()));
  block_.insert(block_.end(), document.begin(), document.end());
  num_docs_in_block_ += 1;
  // With a block size of 100 and 40-byte documents, two give 80 + 16 = 96 and stay; the third
  // gives 120 + 24 = 144 and flushes all three.
  if (block_.size() + 8 * offsets_.size() > block_size_) return latch(flush_block());
  return {};
}

IoStatus StoreWriter::stack(const StoreReader& other) {
  if (failed_) return refuse_after_failure();
  if (closed_) return closed_error();
  // Documents already stored must come before the stacked ones, or the ids would shift.
  if (auto st = flush_block(); !st) return latch(st);
  if (inline_) return latch(inline_->append_store(other));
  return latch(send(other));
}

IoStatus StoreWriter::close() {
  if (failed_) return refuse_after_failure();
  if (closed_) return closed_error();
  closed_ = true;
  if (auto st = flush_block(); !st) return latch(st);
  if (inline_) return latch(inline_->close());
  {
    // Changed under the lock so that the thread cannot miss it between testing its condition and
    // going to sleep.
    std::lock_guard guard(worker_->channel->lock);
    worker_->channel->sender_closed = true;
  }
  worker_->channel->to_thread.notify_one();
  return latch(collect(true));
}

}  // namespace quarrix
