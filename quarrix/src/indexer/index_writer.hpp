#pragma once
// The transactional writer of one index: it holds the index's writer lock, stamps every operation,
// queues deletes, lets its worker threads turn operation batches into new segments within a memory
// budget, and commits them (with the deletes) through its segment updater.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "quarrix/src/directory/held_lock.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/indexer/delete_queue.hpp"
#include "quarrix/src/indexer/merge_policy.hpp"
#include "quarrix/src/indexer/segment_updater.hpp"

namespace quarrix {

struct IndexWriterOptions {
  std::size_t num_threads = 1;
  std::uint64_t memory_per_thread = 15'000'000;
  std::size_t merge_threads = 4;
};

inline constexpr std::size_t kOperationChannelCapacity = 10'000;

class Term;
class Query;
class OwnedValue;
using DocumentFields = std::vector<std::pair<std::uint32_t, OwnedValue>>;
struct IndexWriterStatus;
struct IndexWriterChannel;

class IndexWriter {
 public:
  // Takes the writer lock without waiting (LockFailure when another writer holds it), reads meta.json
  // and starts the updater, merge and worker threads.
  static Result<std::unique_ptr<IndexWriter>> create(const Index& index, IndexWriterOptions options = {});
  // Releases the writer: the updater is killed, the workers joined, the lock released.
  ~IndexWriter();
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  void set_merge_policy(std::shared_ptr<const MergePolicy> policy) { updater_->set_merge_policy(std::move(policy)); }
  // Stamps the document and sends it to the workers; returns its opstamp.
  Opstamp add_document(DocumentFields document);
  // Stamps every operation of the batch and sends it as one message; returns the last opstamp.
  Opstamp add_batch(std::vector<DocumentFields> documents);
  // Queues the delete of every document holding `term` added before now; the term's field must be
  // indexed (otherwise the delete is dropped). Always takes an opstamp, which it returns.
  Opstamp delete_term(const Term& term);
  // Queues the delete of every document `query` matches among those added before now. A query that
  // cannot be compiled against the schema is refused with its error and takes no opstamp.
  Result<Opstamp> delete_query(const Query& query);
  // Makes every operation sent before it durable in meta.json; returns the commit opstamp.
  Result<Opstamp> commit();
  // Ends the writer once every worker has ended and no merge runs.
  static Status finish(std::unique_ptr<IndexWriter> writer);

  const Index& index() const { return index_; }
  SegmentUpdater& segment_updater() { return *updater_; }
  // Exposed for tests: the next worker's number.
  std::uint64_t next_worker_number() const { return next_worker_number_; }

 private:
  struct Worker {
    std::thread thread;
    std::future<Status> result;
  };
  IndexWriter(Index index, IndexWriterOptions options, HeldLock lock);
  Status spawn_worker();
  void release();

  Index index_;
  IndexWriterOptions options_;
  std::optional<HeldLock> lock_;
  std::unique_ptr<IndexWriterChannel> channel_;
  std::vector<Worker> workers_;
  std::shared_ptr<SegmentUpdater> updater_;
  std::shared_ptr<DeleteQueue> delete_queue_;
  std::shared_ptr<OpstampCounter> opstamps_;
  std::uint64_t next_worker_number_ = 0;
  bool released_ = false;
};

}  // namespace quarrix
