/*
 * Tracks segment records through weak references, so a record lives only as long as some handle on
 * it. Changing a document count or delete state copies the record and registers the copy through
 * track(), so older handles keep their old values. Each record holds the registry strongly and the
 * registry holds records weakly, which avoids an ownership cycle. Releasing a handle does not take
 * the mutex, so expired entries stay listed until a prune.
 */
#include "quarrix/src/index/segment_meta.hpp"

namespace quarrix {

struct SegmentMetaInventory::State {
  std::mutex lock;
  std::vector<std::weak_ptr<const SegmentMeta::Entry>> entries;
  // Released entries are dropped when the list has grown to this size.
  std::size_t prune_at = 64;

  void prune() {
    std::erase_if(entries, [](const auto& weak) { return weak.expired(); });
  }
};

const InnerSegmentMeta& SegmentMeta::inner() const { return entry_->inner; }

std::uint32_t SegmentMeta::num_docs() const {
  const std::uint32_t deleted = num_deleted_docs();
  // Clamped at zero because the unsigned subtraction would wrap: 5 documents with 7 deleted give
  // 0.
  return max_doc() >= deleted ? max_doc() - deleted : 0;
}

std::optional<Opstamp> SegmentMeta::delete_opstamp() const {
  if (!deletes()) return std::nullopt;
  return deletes()->opstamp;
}

SegmentMeta SegmentMeta::with_max_doc(std::uint32_t max_doc) const {
  InnerSegmentMeta inner = entry_->inner;
  inner.max_doc = max_doc;
  return SegmentMetaInventory(entry_->inventory).track(std::move(inner));
}

SegmentMeta SegmentMeta::with_delete_meta(std::uint32_t num_deleted_docs, Opstamp opstamp) const {
  InnerSegmentMeta inner = entry_->inner;
  inner.deletes = DeleteMeta{num_deleted_docs, opstamp};
  return SegmentMetaInventory(entry_->inventory).track(std::move(inner));
}

SegmentMetaInventory::SegmentMetaInventory() : state_(std::make_shared<State>()) {}

SegmentMeta SegmentMetaInventory::track(InnerSegmentMeta inner) const {
  auto entry = std::make_shared<const SegmentMeta::Entry>(SegmentMeta::Entry{std::move(inner), state_});
  std::lock_guard guard(state_->lock);
  if (state_->entries.size() >= state_->prune_at) {
    state_->prune();
    // Twice the survivors keeps pruning rare: 50 live entries put the next prune at 100, while 10
    // leave it at 64.
    state_->prune_at = std::max<std::size_t>(64, state_->entries.size() * 2);
  }
  state_->entries.push_back(entry);
  return SegmentMeta(std::move(entry));
}

std::vector<SegmentMeta> SegmentMetaInventory::list() const {
  std::lock_guard guard(state_->lock);
  state_->prune();
  std::vector<SegmentMeta> out;
  out.reserve(state_->entries.size());
  for (const auto& weak : state_->entries) {
    // The last handle may be released on another thread after the prune, so lock() can still
    // return null.
    if (auto strong = weak.lock()) out.push_back(SegmentMeta(std::move(strong)));
  }
  return out;
}

}  // namespace quarrix
