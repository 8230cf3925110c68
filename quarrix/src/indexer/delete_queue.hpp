#pragma once
// Deletes of an index writer: a queue of stamped delete queries that segment writers and registered
// segments read through cursors of their own, and the two ways of applying them to one segment: to a
// segment just written (document stamps decide) and to a registered segment up to a target stamp
// (which writes the segment's new deletes file).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/index/alive_set.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/query/weight.hpp"

namespace quarrix {

struct DeleteOperation {
  Opstamp opstamp = 0;
  // Bound with scoring disabled; matches the documents to delete.
  std::shared_ptr<const QueryWeight> target;
};

class DeleteQueue;

// Operations moved out of the queue together; never changes once made. `next` is open (the queue may
// still add the following block) until it is closed onto the following block, once.
struct DeleteBlock {
  explicit DeleteBlock(std::vector<DeleteOperation> ops, std::shared_ptr<DeleteQueue> queue)
      : operations(std::move(ops)), open_queue(std::move(queue)) {}
  ~DeleteBlock();
  DeleteBlock(const DeleteBlock&) = delete;
  DeleteBlock& operator=(const DeleteBlock&) = delete;

  const std::vector<DeleteOperation> operations;
  std::shared_mutex next_lock;
  std::shared_ptr<DeleteQueue> open_queue;
  std::shared_ptr<DeleteBlock> next;
};

// A read position in the queue's operations. Copies read on independently.
class DeleteQueueCursor {
 public:
  DeleteQueueCursor(std::shared_ptr<DeleteBlock> block, std::size_t position)
      : block_(std::move(block)), position_(position) {}

  // The operation under the cursor, or nullptr when nothing is pending.
  const DeleteOperation* current();
  // Moves past the current operation, when there is one.
  void advance();
  // Moves past every operation whose stamp is below `opstamp`.
  void skip_to(Opstamp opstamp);

 private:
  // At the end of the block: moves to the next one, flushing the queue when needed.
  bool step();

  std::shared_ptr<DeleteBlock> block_;
  std::size_t position_;
};

class DeleteQueue : public std::enable_shared_from_this<DeleteQueue> {
 public:
  static std::shared_ptr<DeleteQueue> create() { return std::shared_ptr<DeleteQueue>(new DeleteQueue()); }

  void push(DeleteOperation operation);
  // A cursor that sees exactly the operations still pending and those pushed later.
  DeleteQueueCursor cursor();

 private:
  friend class DeleteQueueCursor;
  DeleteQueue() = default;
  // Moves the pending operations into a new last block; nullptr when none is pending.
  std::shared_ptr<DeleteBlock> flush_pending();

  std::shared_mutex lock_;
  std::vector<DeleteOperation> pending_;
  std::weak_ptr<DeleteBlock> last_block_;
};

inline DeleteQueueCursor delete_queue_cursor(const std::shared_ptr<DeleteQueue>& queue) { return queue->cursor(); }

// A segment as the segment updater registers it.
struct SegmentEntry {
  SegmentMeta meta;
  DeleteQueueCursor delete_cursor;
  // Documents of the segment deleted when it was written; absent when none was.
  std::optional<AliveSet> alive_set;
};

// Applies to a segment just written the queued deletes up to its largest document stamp: a document is
// deleted only when its stamp is below the delete's. Returns the alive set when some document was hit.
// `doc_opstamps` has one stamp per document and must not be empty.
Result<std::optional<AliveSet>> mark_deleted_docs(const Segment& segment, DeleteQueueCursor& cursor,
                                                  const std::vector<Opstamp>& doc_opstamps);

// Brings a registered segment's deletes up to `target`: every matching document is deleted. When more
// documents are deleted than its meta says, writes the deletes file of the new stamp and replaces the
// entry's meta. On error the entry's meta is unchanged.
Status advance_segment_deletes(const Segment& segment, SegmentEntry& entry, Opstamp target);

}  // namespace quarrix
