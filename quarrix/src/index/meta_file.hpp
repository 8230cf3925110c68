#pragma once
// Reading and writing an index's commit point, `meta.json`.

#include "quarrix/src/directory/directory.hpp"
#include "quarrix/src/directory/managed_directory.hpp"
#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/index/index_meta.hpp"

namespace quarrix {

// Reads `meta.json` through the directory's atomic_read and registers its segments, in file order, in
// `inventory` (only once the whole file has been read). Errors: OpenReadError from the directory;
// DataCorruption (path `meta.json`) for a file that is not UTF-8 or cannot be read as index metadata.
Result<IndexMeta> load_index_meta(const Directory& directory, const SegmentMetaInventory& inventory);

// Writes `meta` as `meta.json`: a sync of the directory, then an atomic replacement of the file, which the
// managed directory registers as a managed file. Errors: IoError; the previous file then stays (or is
// put back, when the sync after the rename fails).
Status save_index_meta(const IndexMeta& meta, const ManagedDirectory& directory);

// Writes the first `meta.json` of a new index, which makes it exist: a sync of the directory (so that
// the files it names are in place first), then the file created whole (atomic_create). Errors: IoError
// (AlreadyExists when an entry of the name appeared); no `meta.json` of ours is left behind.
Status create_index_meta(const IndexMeta& meta, const ManagedDirectory& directory);

// Writes the `meta.json` of a new, empty index (no segments, opstamp 0, no payload), then syncs the
// directory once more.
Status save_new_index_meta(const Schema& schema, const IndexSettings& settings, const ManagedDirectory& directory);

}  // namespace quarrix
