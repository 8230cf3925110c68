#pragma once
// The records of one segment as `meta.json` lists it, the shared handle on such a record, and the
// inventory that knows every record still referenced somewhere.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quarrix/src/index/segment_id.hpp"

namespace quarrix {

using Opstamp = std::uint64_t;

// The delete state of one segment.
struct DeleteMeta {
  // Documents of the segment marked deleted.
  std::uint32_t num_deleted_docs = 0;
  // Stamp up to which deletes have been applied; it also names the segment's delete file.
  Opstamp opstamp = 0;

  bool operator==(const DeleteMeta&) const = default;
};

struct InnerSegmentMeta {
  SegmentId segment_id;
  // Documents in the segment, deleted ones included.
  std::uint32_t max_doc = 0;
  // Absent while the segment has never had deletes applied.
  std::optional<DeleteMeta> deletes;

  bool operator==(const InnerSegmentMeta&) const = default;
};

class SegmentMetaInventory;

// A shared, immutable handle on one segment record, registered in its inventory for as long as a copy
// of the handle lives.
class SegmentMeta {
 public:
  const InnerSegmentMeta& inner() const;
  const SegmentId& id() const { return inner().segment_id; }
  std::uint32_t max_doc() const { return inner().max_doc; }
  const std::optional<DeleteMeta>& deletes() const { return inner().deletes; }
  std::uint32_t num_deleted_docs() const { return deletes() ? deletes()->num_deleted_docs : 0; }
  // Documents that are alive.
  std::uint32_t num_docs() const;
  std::optional<Opstamp> delete_opstamp() const;

  // The same segment with another document count, registered in the same inventory.
  SegmentMeta with_max_doc(std::uint32_t max_doc) const;
  // The same segment with new delete state, registered in the same inventory.
  SegmentMeta with_delete_meta(std::uint32_t num_deleted_docs, Opstamp opstamp) const;

 private:
  friend class SegmentMetaInventory;
  struct Entry;
  explicit SegmentMeta(std::shared_ptr<const Entry> entry) : entry_(std::move(entry)) {}

  std::shared_ptr<const Entry> entry_;
};

// The registry of the live segment records of one index. Copies share one registry; it holds no
// strong reference to the records.
class SegmentMetaInventory {
 public:
  SegmentMetaInventory();

  // Registers `inner` and returns a new handle on it.
  SegmentMeta track(InnerSegmentMeta inner) const;
  // Handles on every record still referenced somewhere, in registration order.
  std::vector<SegmentMeta> list() const;

 private:
  friend class SegmentMeta;
  struct State;
  explicit SegmentMetaInventory(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

struct SegmentMeta::Entry {
  InnerSegmentMeta inner;
  // Keeps the registry alive for as long as any of its records.
  std::shared_ptr<SegmentMetaInventory::State> inventory;
};

}  // namespace quarrix
