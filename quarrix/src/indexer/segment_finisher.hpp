#pragma once
// Turns a segment writer's in-memory state into the files of its segment: fieldnorms first, then the
// fast fields on a second thread while this thread writes the term dictionaries, postings and
// positions, then the document store. The segment is not added to the index's meta here.

#include "quarrix/src/index/index.hpp"
#include "quarrix/src/indexer/segment_writer.hpp"

namespace quarrix {

// A writer marked failed is refused. Otherwise `writer` holds at least one document and its segment's
// outputs (made by create_for_segment); it is spent afterwards. Nothing is deleted on failure.
Status finish_segment(SegmentWriter& writer);
// The same for a writer made by SegmentWriter::create, whose own store writes `segment`'s store
// component: the segment's other outputs are opened first.
Status finish_segment(SegmentWriter& writer, const Segment& segment);

}  // namespace quarrix
