#pragma once
// Merging segments of one index into a new segment: the alive documents of the merged segments,
// renumbered from 0 in the order the segments were given (all alive documents of the first, then of
// the second, ...). Deleted documents are dropped; the new segment has no deletes.
//
// Use: open_index_merger, open a SegmentSerializer for a new segment, merge_segments, then record the
// new segment's meta with the returned document count; releasing the merger releases the readers.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/index/alive_set.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/indexer/segment_serializer.hpp"
#include "quarrix/src/schema/schema.hpp"

namespace quarrix {

// Documents a merged segment may hold at most (exclusive bound).
inline constexpr std::uint64_t kMaxMergedDocs = 2147483648ULL;

// An open merge: the readers of the merged segments that still hold alive documents, in the order the
// segments were given, and the document count of the segment they make.
struct IndexMerger {
  std::shared_ptr<const Schema> schema;
  std::vector<std::shared_ptr<const SegmentReader>> readers;
  std::uint32_t max_doc = 0;
};

// Opens the segments for reading. `alive_sets` is walked together with `segments` (one entry per
// segment, std::nullopt for none; a shorter list counts as none for the rest). Every segment is opened
// and checked whole (merge_source_check.hpp: checksums, counts, store blocks), nothing is written
// before; those without an alive document are then skipped. Fails with the segment's error when one
// cannot be opened or checked, and with InvalidArgument when the merged segment would hold 2^31
// documents or more.
Result<IndexMerger> open_index_merger(std::shared_ptr<const Schema> schema, const std::vector<Segment>& segments,
                                      std::vector<std::optional<AliveSet>> alive_sets = {});

// Writes the merged segment through `serializer` (consumed whatever the outcome) and returns its
// document count, equal to merger.max_doc. On failure the serializer is dropped unfinished and the new
// segment's files are deleted.
Result<std::uint32_t> merge_segments(const IndexMerger& merger, SegmentSerializer serializer);

}  // namespace quarrix
