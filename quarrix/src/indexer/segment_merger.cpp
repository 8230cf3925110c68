#include "quarrix/src/indexer/segment_merger.hpp"

namespace quarrix {

Result<IndexMerger> open_index_merger(std::shared_ptr<const Schema> schema, const std::vector<Segment>& segments,
                                      std::vector<std::optional<AliveSet>> alive_sets) {
  (void)schema;
  (void)segments;
  (void)alive_sets;
  return fail(QuarrixError::system_error("merge not available yet"));
}

Result<std::uint32_t> merge_segments(const IndexMerger& merger, SegmentSerializer serializer) {
  (void)merger;
  (void)serializer;
  return fail(QuarrixError::system_error("merge not available yet"));
}

}  // namespace quarrix
