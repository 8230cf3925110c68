#pragma once
// What a merge reads of a source segment, checked before the merge writes anything. A merge copies
// store blocks as they are and re-encodes everything else under fresh checksums, so damage it reads
// would come out as a segment that reads as sound; every merge (the index writer's, whole indexes
// merged into one, the maintenance functions) opens its sources through here.
//
// Opening a segment for search compares no checksum; a merge compares every one.
#include <memory>
#include <optional>

#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/index/alive_set.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/segment_reader.hpp"

namespace quarrix {

// Opens one source of a merge once
// - every component file of the segment (a missing positions or deletes file aside) holds a body whose
//   CRC-32 is the one its footer records,
// - its document counts agree with its fast fields, fieldnorms, deletes and store (SegmentReader::open),
//   whatever the meta counts, 0 included, and
// - its store's checkpoints tile the block data and the documents 0 to max_doc, and every block
//   decodes into as many documents as its checkpoint names, each cut out of it cleanly.
// A failure of the last two kinds is DataCorruption naming the segment and the file; files that cannot
// be opened give their open error. Postings are checked as the merge reads them: a document at or
// past max_doc fails it (InvertedIndexReader::read_block_postings).
Result<std::shared_ptr<const SegmentReader>> open_checked_merge_source(const Segment& segment,
                                                                       std::optional<AliveSet> extra_alive);

}  // namespace quarrix
