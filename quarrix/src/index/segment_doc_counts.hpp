#pragma once
// The document counts that meta.json records for a segment (its max_doc and its number of deleted
// documents) size every loop over the segment: scans, counts, searches, stored reads, fast fields and
// merges. They are checked once, when a segment is opened, against what the segment's own files hold;
// a disagreement is data corruption naming the segment, never rows that do not exist or a loop over
// billions of ids.
#include <cstdint>
#include <optional>

#include "quarrix/src/directory/composite_file.hpp"
#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/index/alive_set.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/store/store_reader.hpp"

namespace quarrix {

// The fast-field file's row count and every fieldnorm section (one byte per document) must equal the
// segment's max_doc, and the document store's checkpoints must end there: the store holds document
// max_doc - 1 and none past it (two seeks through the skip index; a merge walks every block,
// merge_source_check.hpp). A meta counting 0 documents is checked the same way.
Status check_document_count(const Segment& segment, std::uint32_t fast_field_rows, const CompositeFile& fieldnorms,
                            const StoreReader& store);

// The segment's own alive set, from its deletes file, once its bit count equals max_doc and its alive
// count agrees with the meta's number of deleted documents. Nothing when the meta records no deleted
// document; a deletes file that is there all the same must then count none deleted.
Result<std::optional<AliveSet>> open_own_alive_set(const Segment& segment);

}  // namespace quarrix
