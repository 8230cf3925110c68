#pragma once
// Turns a segment writer's in-memory state into the files of its segment: fieldnorms first, then the
// fast fields on a second thread while this thread writes the term dictionaries, postings and
// positions, then the document store. The segment is not added to the index's meta here.

#include "quarrix/src/index/index.hpp"
#include "quarrix/src/indexer/segment_writer.hpp"

namespace quarrix {

// `writer` holds at least one document and is spent afterwards; its store writes the segment's store
// component. Nothing is deleted on failure.
Status finish_segment(SegmentWriter& writer, const Segment& segment);

}  // namespace quarrix
