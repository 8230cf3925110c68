/*
 * Turns stamped delete operations into per-segment alive bits. Pushed operations gather in a
 * pending list until a cursor reaches the end of the last block; that cursor moves the whole list
 * into a new block and links it behind its own. Blocks point only forward, so one is freed once no
 * cursor stands on it or before it. Both ways of applying deletes share one loop over a cursor and
 * differ in whether document stamps limit a hit. Stamps are expected to ascend along the queue,
 * because reading stops at the first one beyond the bound.
 */
#include "quarrix/src/indexer/delete_queue.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "quarrix/src/index/segment_reader.hpp"

namespace quarrix {

DeleteBlock::~DeleteBlock() {
  // Unlinks a long chain of blocks iteratively instead of through nested destructors.
  std::shared_ptr<DeleteBlock> link = std::move(next);
  // A block that someone else still holds ends the loop, since that holder needs the rest of the
  // chain. Each block's next is moved out before the block goes, so its own destructor finds
  // nothing to follow.
  while (link && link.use_count() == 1) {
    std::shared_ptr<DeleteBlock> following = std::move(link->next);
    link = std::move(following);
  }
}

void DeleteQueue::push(DeleteOperation operation) {
  std::unique_lock guard(lock_);
  pending_.push_back(std::move(operation));
}

DeleteQueueCursor DeleteQueue::cursor() {
  {
    std::shared_lock guard(lock_);
    if (auto block = last_block_.lock()) {
      std::size_t end = block->operations.size();
      return DeleteQueueCursor(std::move(block), end);
    }
  }
  // The shared lock was released, so another thread may have made a block meanwhile; without this
  // second look two separate chains could start.
  std::unique_lock guard(lock_);
  if (auto block = last_block_.lock()) {
    std::size_t end = block->operations.size();
    return DeleteQueueCursor(std::move(block), end);
  }
  // No block is alive, so an empty one starts a new chain and the pending operations will be
  // linked behind it. The block owns the queue while the queue refers to it weakly, which avoids
  // an ownership cycle.
  auto block = std::make_shared<DeleteBlock>(std::vector<DeleteOperation>{}, shared_from_this());
  last_block_ = block;
  return DeleteQueueCursor(std::move(block), 0);
}

std::shared_ptr<DeleteBlock> DeleteQueue::flush_pending() {
  std::unique_lock guard(lock_);
  if (pending_.empty()) return nullptr;
  std::vector<DeleteOperation> ops = std::move(pending_);
  pending_ = {};
  ops.shrink_to_fit();
  auto block = std::make_shared<DeleteBlock>(std::move(ops), shared_from_this());
  last_block_ = block;
  return block;
}

bool DeleteQueueCursor::step() {
  if (position_ < block_->operations.size()) return true;
  {
    std::shared_lock guard(block_->next_lock);
    if (block_->next) {
      auto next = block_->next;
      // Assigning block_ may destroy the old block together with its mutex, so the lock has to be
      // released first.
      guard.unlock();
      block_ = std::move(next);
      position_ = 0;
      return position_ < block_->operations.size();
    }
  }
  std::unique_lock guard(block_->next_lock);
  // Another cursor on this block may have linked a successor between the two locks; flushing
  // regardless would overwrite that link. The block lock is taken first and the queue lock, inside
  // flush_pending, second.
  if (!block_->next) {
    std::shared_ptr<DeleteBlock> fresh = block_->open_queue->flush_pending();
    if (!fresh) return false;
    block_->next = std::move(fresh);
    // With its successor fixed the block never flushes again, so it gives up its share in the
    // queue.
    block_->open_queue.reset();
  }
  auto next = block_->next;
  guard.unlock();
  block_ = std::move(next);
  position_ = 0;
  return position_ < block_->operations.size();
}

const DeleteOperation* DeleteQueueCursor::current() {
  // A flushed block is never empty, so one step is enough.
  if (!step()) return nullptr;
  return &block_->operations[position_];
}

void DeleteQueueCursor::advance() {
  if (step()) ++position_;
}

void DeleteQueueCursor::skip_to(Opstamp opstamp) {
  // With stamps 3, 5 and 7, skip_to(5) passes 3 and leaves the cursor on 5.
  while (const DeleteOperation* op = current()) {
    if (op->opstamp >= opstamp) break;
    advance();
  }
}

namespace {

struct Bits {
  explicit Bits(std::uint32_t n) : count(n), words((n + 63) / 64, ~std::uint64_t{0}) {
    // Bits past the last document must be zero or the popcount would take them for alive
    // documents: n = 70 gives two words, the second being (1 << 6) - 1 = 63. For n = 0 there is no
    // word to touch.
    if (n % 64 != 0) words.back() = (std::uint64_t{1} << (n % 64)) - 1;
  }
  void clear(DocId d) {
    if (d < count) words[d / 64] &= ~(std::uint64_t{1} << (d % 64));
  }
  std::uint32_t count;
  std::vector<std::uint64_t> words;
};

// Runs the pending operations up to `bound` against the segment; returns whether a document was hit.
Result<bool> apply_operations(const SegmentReader& reader, DeleteQueueCursor& cursor, Opstamp bound,
                              const std::vector<Opstamp>* doc_opstamps, Bits& bits) {
  bool changed = false;
  while (const DeleteOperation* op = cursor.current()) {
    // The cursor stays on the first operation beyond the bound, where a later call picks up.
    if (op->opstamp > bound) break;
    const Opstamp stamp = op->opstamp;
    auto status = op->target->for_each_no_score(reader, [&](std::span<const DocId> docs) {
      for (DocId d : docs) {
        // Without stamps each match is deleted. With them, a delete stamped 7 removes a document
        // stamped 5 and spares one stamped 8, which was added after it.
        if (doc_opstamps == nullptr || (d < doc_opstamps->size() && (*doc_opstamps)[d] < stamp)) {
          bits.clear(d);
          changed = true;
        }
      }
    });
    if (!status) return fail(status.error());
    cursor.advance();
  }
  return changed;
}

}  // namespace

Result<std::optional<AliveSet>> mark_deleted_docs(const Segment& segment, DeleteQueueCursor& cursor,
                                                  const std::vector<Opstamp>& doc_opstamps) {
  if (cursor.current() == nullptr) return std::optional<AliveSet>{};
  if (doc_opstamps.empty()) throw std::logic_error("Empty DocOpstamp is forbidden");
  Opstamp bound = 0;
  // With document stamps 5 and 8 the bound is 8, so a delete stamped 9 stays ahead of the cursor
  // for advance_segment_deletes.
  for (Opstamp s : doc_opstamps) bound = std::max(bound, s);
  auto reader = SegmentReader::open(segment);
  if (!reader) return fail(reader.error());
  Bits bits((*reader)->max_doc());
  auto changed = apply_operations(**reader, cursor, bound, &doc_opstamps, bits);
  if (!changed) return fail(changed.error());
  if (!*changed) return std::optional<AliveSet>{};
  return std::optional<AliveSet>(AliveSet::from_words(bits.count, bits.words));
}

Status advance_segment_deletes(const Segment& segment, SegmentEntry& entry, Opstamp target) {
  if (entry.meta.deletes() && entry.meta.deletes()->opstamp == target) return {};
  // Deletes found when the segment was written still have to reach a file, so an alive set is
  // reason to go on even with nothing queued.
  if (!entry.alive_set && entry.delete_cursor.current() == nullptr) return {};
  auto opened = SegmentReader::open(segment);
  if (!opened) return fail(opened.error());
  const SegmentReader& reader = **opened;
  Bits bits(reader.max_doc());
  if (entry.alive_set) {
    for (std::size_t w = 0; w < bits.words.size(); ++w) {
      bits.words[w] &= w < entry.alive_set->num_words() ? entry.alive_set->word(w) : 0;
    }
  }
  const std::uint32_t earlier_deleted = entry.meta.num_deleted_docs();
  // Works on a copy of the cursor so that a failed iteration leaves the entry as it was.
  DeleteQueueCursor cursor = entry.delete_cursor;
  auto applied = apply_operations(reader, cursor, target, nullptr, bits);
  if (!applied) return fail(applied.error());
  // The new file holds the segment's full state, so deletes the reader already loaded are merged
  // in; words missing from the old set count as deleted.
  if (reader.alive_set()) {
    const AliveSet& old = *reader.alive_set();
    for (std::size_t w = 0; w < bits.words.size(); ++w) bits.words[w] &= w < old.num_words() ? old.word(w) : 0;
  }
  std::uint32_t alive = 0;
  for (std::uint64_t w : bits.words) alive += static_cast<std::uint32_t>(std::popcount(w));
  const std::uint32_t deleted = reader.max_doc() - alive;
  entry.delete_cursor = cursor;
  if (deleted <= earlier_deleted) return {};
  if (deleted > entry.meta.max_doc()) throw std::logic_error("There cannot be more deleted docs than there are docs.");
  SegmentMeta meta = entry.meta.with_delete_meta(deleted, target);
  Segment updated(segment.index(), meta);
  auto file = updated.open_write(SegmentComponent::Delete);
  if (!file) return fail(QuarrixError(file.error()));
  // Little-endian layout: four bytes of document count, then eight per word. 130 documents take
  // three words, so 4 + 24 = 28 bytes.
  std::vector<std::uint8_t> body(4 + 8 * bits.words.size());
  std::uint32_t n = bits.count;
  for (int i = 0; i < 4; ++i) body[i] = static_cast<std::uint8_t>(n >> (8 * i));
  for (std::size_t w = 0; w < bits.words.size(); ++w) {
    for (int i = 0; i < 8; ++i) body[4 + 8 * w + i] = static_cast<std::uint8_t>(bits.words[w] >> (8 * i));
  }
  if (auto s = file->write_all(ByteSpan(body.data(), body.size())); !s) return fail(QuarrixError(s.error()));
  if (auto s = file->flush(); !s) return fail(QuarrixError(s.error()));
  if (auto s = file->terminate(); !s) return fail(QuarrixError(s.error()));
  // Switched only once the file is complete, so the entry never refers to a half-written one.
  entry.meta = std::move(meta);
  return {};
}

}  // namespace quarrix
