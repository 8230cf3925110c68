/*
 * Runs the worker threads that turn added documents into segments, and asks the updater to commit
 * them. Batches are stamped and sent through a channel; a worker fills a segment writer from it,
 * finishes the segment, applies queued deletes and hands the result to the updater. Replacing the
 * channel ends a generation of workers: they drain the old one, return their status and are
 * joined. A worker that fails empties its channel's shared status, after which no further worker
 * can be started on that channel.
 */
#include "quarrix/src/indexer/index_writer.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "quarrix/common/lock_spec.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"
#include "quarrix/src/indexer/segment_writer.hpp"
#include "quarrix/src/indexer/operation_channel.hpp"

namespace quarrix {

// The receiving end of one operation channel; emptied when a worker started on it fails.
struct IndexWriterStatus {
  std::shared_mutex lock;
  std::optional<OperationChannel::Receiver> receiver;
};

// The writer's current channel: its sending end and the status of its receiving end.
struct IndexWriterChannel {
  OperationChannel::Sender sender;
  std::shared_ptr<IndexWriterStatus> status;

  static std::unique_ptr<IndexWriterChannel> open() {
    auto [sender, receiver] = OperationChannel::create(kOperationChannelCapacity);
    auto channel = std::make_unique<IndexWriterChannel>();
    channel->sender = std::move(sender);
    channel->status = std::make_shared<IndexWriterStatus>();
    channel->status->receiver.emplace(std::move(receiver));
    return channel;
  }
  // A closed channel: no batch can reach a worker through it.
  static std::unique_ptr<IndexWriterChannel> closed() {
    auto channel = std::make_unique<IndexWriterChannel>();
    channel->status = std::make_shared<IndexWriterStatus>();
    return channel;
  }
};

namespace {

const char* const kLockText =
    "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
    "`IndexWriter` working on this `Directory`, in this process or in a different process.";

// Empties the status of the worker's channel unless the worker ends normally.
class WorkerKillGuard {
 public:
  explicit WorkerKillGuard(std::shared_ptr<IndexWriterStatus> status) : status_(std::move(status)) {}
  WorkerKillGuard(const WorkerKillGuard&) = delete;
  WorkerKillGuard& operator=(const WorkerKillGuard&) = delete;
  // Runs on error returns and on exceptions alike, because only a normal end calls defuse(), which
  // leaves status_ null.
  ~WorkerKillGuard() {
    if (!status_) return;
    std::unique_lock guard(status_->lock);
    status_->receiver.reset();
  }
  void defuse() { status_.reset(); }

 private:
  std::shared_ptr<IndexWriterStatus> status_;
};

// Receives the next non-empty batch; nothing once the channel is closed and drained.
std::optional<OperationBatch> next_batch(const OperationChannel::Receiver& receiver) {
  // Empty batches are dropped because fill_one_segment reads the stamp of the first operation,
  // which an empty batch lacks.
  for (;;) {
    auto batch = receiver.recv();
    if (!batch) return std::nullopt;
    if (!batch->empty()) return batch;
  }
}

// A segment writer filled up to its budget (or until the channel closed), with its segment.
struct FilledSegment {
  Segment segment;
  std::unique_ptr<SegmentWriter> writer;
};

Result<FilledSegment> fill_one_segment(const Index& index, const OperationChannel::Receiver& receiver,
                                       OperationBatch first, DeleteQueueCursor& cursor, std::uint64_t budget) {
  // A delete only hits documents with smaller stamps, so deletes stamped before the first document
  // cannot affect it or anything stamped after it.
  cursor.skip_to(first.front().opstamp);
  Segment segment = index.new_segment();
  auto writer = create_segment_writer(budget, segment);
  if (!writer) return fail(writer.error());
  // A budget of 15,000,000 gives a limit of 14,000,000. At 1,000,000 or less the limit is 0, which
  // avoids unsigned wrap-around and closes the segment after its first batch.
  const std::uint64_t limit = budget > 1'000'000 ? budget - 1'000'000 : 0;
  std::optional<OperationBatch> batch = std::move(first);
  while (batch) {
    for (AddOperation& op : *batch) {
      if (auto st = (*writer)->add_document(op.opstamp, op.document); !st) return fail(st.error());
    }
    // Checked between batches, not documents, so a batch stays whole in one segment and can carry
    // usage past the limit.
    if (segment_writer_memory_usage(**writer) >= limit) break;
    batch = next_batch(receiver);
  }
  return FilledSegment{std::move(segment), std::move(*writer)};
}

Status finish_one_segment(FilledSegment filled, SegmentUpdater& updater, DeleteQueueCursor cursor) {
  // Counts as success: once the updater is killed the segment is dropped, and commit() reports the
  // kill by its own check.
  if (updater.is_killed()) return {};
  const std::uint32_t max_doc = filled.writer->max_doc();
  if (max_doc == 0) throw std::logic_error("assertion failed: max_doc > 0");
  // Copied out because the writer is freed before the deletes, which need the stamps, are applied.
  std::vector<Opstamp> doc_opstamps = filled.writer->doc_opstamps();
  if (auto st = finish_segment(*filled.writer); !st) return st;
  filled.writer.reset();
  Segment written = filled.segment.with_max_doc(max_doc);
  auto alive = mark_deleted_docs(written, cursor, doc_opstamps);
  if (!alive) return fail(alive.error());
  // mark_deleted_docs has moved the cursor up to the first delete it did not apply, and the entry
  // carries it on from there for later deletes.
  return updater.schedule_add_segment(SegmentEntry{written.meta(), cursor, std::move(*alive)}).wait();
}

// The worker fills a segment while the one before it finishes on a thread of its own: finishing writes
// and syncs the segment's files, and the worker would otherwise wait for the disk once per segment. At
// most one segment finishes at a time, so segments reach the updater in the order they were filled and
// a worker holds at most two segment writers.
Status run_indexing_worker(const OperationChannel::Receiver& receiver, std::unique_ptr<WorkerKillGuard> guard,
                           std::shared_ptr<SegmentUpdater> updater, DeleteQueueCursor cursor, std::uint64_t budget,
                           Index index) {
  // A future from std::async waits in its destructor, so even an exception in the loop leaves no
  // finishing thread behind. The guard is a parameter and is destroyed after it.
  std::future<Status> finishing;
  // get() rethrows what finish_one_segment threw and leaves the future invalid, so settling again
  // without a new segment reports success.
  const auto settle = [&]() -> Status { return finishing.valid() ? finishing.get() : Status{}; };
  for (;;) {
    auto first = next_batch(receiver);
    if (!first) {
      if (auto st = settle(); !st) return st;
      guard->defuse();
      return {};
    }
    auto filled = fill_one_segment(index, receiver, std::move(*first), cursor, budget);
    // The earlier segment is settled before the new result is looked at, so its error wins when
    // both failed.
    if (auto st = settle(); !st) return st;
    if (!filled) return fail(filled.error());
    // The lambda copies the cursor at this segment's position; the worker's own can then skip
    // ahead for the next segment while this one is finishing.
    finishing = std::async(std::launch::async,
                           [filled = std::move(*filled), updater, cursor]() mutable {
                             return finish_one_segment(std::move(filled), *updater, std::move(cursor));
                           });
  }
}

}  // namespace

IndexWriter::IndexWriter(Index index, IndexWriterOptions options, HeldLock lock)
    : index_(std::move(index)), options_(options), lock_(std::move(lock)), channel_(IndexWriterChannel::closed()) {}

Result<std::unique_ptr<IndexWriter>> IndexWriter::create(const Index& index, IndexWriterOptions options) {
  // The lock comes before the meta is read, so no other writer that takes it can change the meta
  // in between.
  auto lock = index.directory().acquire_lock(WRITER_LOCK());
  if (!lock) return fail(QuarrixError::lock_failure(lock.error(), std::string(kLockText)));
  std::unique_ptr<IndexWriter> writer(new IndexWriter(index, options, std::move(*lock)));
  writer->channel_ = IndexWriterChannel::open();
  writer->delete_queue_ = DeleteQueue::create();
  auto meta = load_index_meta(index.directory(), index.inventory());
  if (!meta) {
    // Makes release() return at once in the destructor, as there is no updater or worker to stop
    // yet.
    writer->released_ = true;
    return fail(meta.error());
  }
  writer->opstamps_ = std::make_shared<OpstampCounter>(meta->opstamp);
  DeleteQueueCursor cursor = writer->delete_queue_->cursor();
  std::vector<SegmentEntry> committed;
  // Committed segments start from copies of one cursor on the new, still empty queue, so each sees
  // the deletes pushed from now on.
  for (const SegmentMeta& m : meta->segments) committed.push_back(SegmentEntry{m, cursor, std::nullopt});
  auto updater = SegmentUpdater::create(index, std::move(committed), *meta, writer->opstamps_, options.merge_threads);
  if (!updater) {
    writer->released_ = true;
    return fail(updater.error());
  }
  writer->updater_ = std::move(*updater);
  for (std::size_t i = 0; i < options.num_threads; ++i) {
    if (auto st = writer->spawn_worker(); !st) return fail(st.error());
  }
  return writer;
}

Status IndexWriter::spawn_worker() {
  std::optional<OperationChannel::Receiver> receiver;
  {
    std::shared_lock guard(channel_->status->lock);
    receiver = channel_->status->receiver;
  }
  if (!receiver) {
    return fail(QuarrixError::error_in_thread(
        "The index writer was killed. It can happen if an indexing worker encountered an Io error for instance."));
  }
  // Created before the thread so that a failed start also empties the status: the unused task is
  // destroyed, and the guard with it.
  auto guard = std::make_unique<WorkerKillGuard>(channel_->status);
  std::packaged_task<Status()> task(
      [receiver = *receiver, guard = std::move(guard), updater = updater_, cursor = delete_queue_->cursor(),
       budget = options_.memory_per_thread, index = index_]() mutable {
        return run_indexing_worker(receiver, std::move(guard), std::move(updater), std::move(cursor), budget,
                                   std::move(index));
      });
  std::future<Status> result = task.get_future();
  const std::string name = "thrd-quarrix-index" + std::to_string(next_worker_number_);
  try {
    std::thread thread([task = std::move(task), name]() mutable {
      // Linux limits a thread name to 15 characters plus the terminating zero and rejects longer
      // ones.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      task();
    });
    workers_.push_back(Worker{std::move(thread), std::move(result)});
  } catch (const std::system_error& e) {
    return fail(QuarrixError(IoError::other(e.what())));
  }
  ++next_worker_number_;
  return {};
}

Opstamp IndexWriter::add_document(DocumentFields document) {
  std::vector<DocumentFields> one;
  one.push_back(std::move(document));
  return add_batch(std::move(one));
}

Opstamp IndexWriter::add_batch(std::vector<DocumentFields> documents) {
  OperationBatch batch;
  batch.reserve(documents.size());
  Opstamp last = 0;
  for (DocumentFields& doc : documents) {
    // Each document gets a stamp of its own and the last one is returned. An empty input returns 0
    // and sends an empty batch, which workers skip.
    last = opstamps_->next_opstamp();
    batch.push_back(AddOperation{last, std::move(doc)});
  }
  channel_->sender.send(std::move(batch));
  return last;
}

Result<Opstamp> IndexWriter::commit() {
  // Dropping the old sender lets the workers drain what was sent and then end, while later batches
  // go to the new channel.
  channel_ = IndexWriterChannel::open();
  std::vector<Worker> previous = std::move(workers_);
  workers_.clear();
  for (std::size_t i = 0; i < previous.size(); ++i) {
    Worker& w = previous[i];
    w.thread.join();
    Status outcome;
    try {
      outcome = w.result.get();
    } catch (...) {
      outcome = fail(QuarrixError::error_in_thread("Any { .. }"));
    }
    if (!outcome) {
      // The remaining workers end by themselves once their channel is drained; they are joined here
      // so that no thread outlives the writer.
      for (std::size_t j = i + 1; j < previous.size(); ++j) previous[j].thread.join();
      return fail(outcome.error());
    }
    if (auto st = spawn_worker(); !st) return fail(st.error());
  }
  // Taken after the joins, so the commit stamp lies above the stamps of the documents the old
  // workers handled.
  const Opstamp opstamp = opstamps_->next_opstamp();
  if (updater_->is_killed()) return fail(QuarrixError::system_error("Segment updater killed"));
  return updater_->schedule_commit(opstamp, std::nullopt).wait();
}

Status IndexWriter::finish(std::unique_ptr<IndexWriter> writer) {
  writer->channel_ = IndexWriterChannel::closed();
  std::vector<Worker> workers = std::move(writer->workers_);
  writer->workers_.clear();
  Status outcome;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    workers[i].thread.join();
    std::string cause;
    try {
      if (!workers[i].result.get()) cause = "Worker thread failed.";
    } catch (...) {
      cause = "Worker thread panicked.";
    }
    if (!cause.empty()) {
      for (std::size_t j = i + 1; j < workers.size(); ++j) workers[j].thread.join();
      outcome = fail(QuarrixError::error_in_thread(
          cause + ". A worker thread encountered an error (io::Error most likely) or panicked."));
      break;
    }
  }
  // Has to come before release(), which kills the updater.
  if (outcome) writer->updater_->wait_merging_threads();
  writer->release();
  return outcome;
}

void IndexWriter::release() {
  if (released_) return;
  released_ = true;
  // Killed before the joins, so workers skip finishing segments not yet begun and end sooner;
  // closing the channel ends their receive loop.
  if (updater_) updater_->kill();
  channel_ = IndexWriterChannel::closed();
  for (Worker& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
  workers_.clear();
  // Shut down after the last worker, which may still be scheduling a segment. The directory lock
  // goes last, so another writer cannot start while this one is still stopping.
  if (updater_) updater_->shutdown();
  lock_.reset();
}

IndexWriter::~IndexWriter() { release(); }

}  // namespace quarrix
