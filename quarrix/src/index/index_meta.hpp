#pragma once
// The committed state of an index, as `meta.json` holds it.

#include <optional>
#include <string>
#include <vector>

#include "quarrix/src/index/index_settings.hpp"
#include "quarrix/src/index/segment_meta.hpp"
#include "quarrix/src/schema/schema.hpp"

namespace quarrix {

struct IndexMeta {
  IndexSettings index_settings;
  // The committed segments, in file order.
  std::vector<SegmentMeta> segments;
  Schema schema;
  // Stamp of the last commit; 0 for a new index.
  Opstamp opstamp = 0;
  // Free text given with the last commit.
  std::optional<std::string> payload;
};

// The same members as read from the file, the segments not yet registered in an inventory. The member
// order is the order of the file's array form.
struct UntrackedIndexMeta {
  std::vector<InnerSegmentMeta> segments;
  IndexSettings index_settings;
  Schema schema;
  Opstamp opstamp = 0;
  std::optional<std::string> payload;

  // Registers every segment, in order, in `inventory`.
  IndexMeta track(const SegmentMetaInventory& inventory) const {
    IndexMeta meta{index_settings, {}, schema, opstamp, payload};
    meta.segments.reserve(segments.size());
    for (const InnerSegmentMeta& inner : segments) meta.segments.push_back(inventory.track(inner));
    return meta;
  }
};

}  // namespace quarrix
