/*
 * Opens an existing index folder through a memory-mapped directory and, on top of that, takes a
 * searcher from a reader.
 */
#include "bench/common/index_folder.hpp"

#include <memory>
#include <stdexcept>

#include "bench/common/result_check.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/meta_file.hpp"

namespace quarrix::bench {

Index open_index_folder(const std::string& folder) {
  auto mmap = MmapDirectory::open(folder);
  if (!mmap) throw std::runtime_error("cannot open " + folder);
  ManagedDirectory dir = check(ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap))), "directory");
  SegmentMetaInventory inventory;
  // Loading fills in the metadata with the same inventory that the Index then receives, and it
  // must happen before the directory is moved away.
  IndexMeta meta = check(load_index_meta(dir.wrapped(), inventory), "meta");
  return Index::from_parts(std::move(dir), meta, inventory);
}

Searcher open_folder_searcher(const std::string& folder) {
  // The Index is a temporary that ends with this statement, and the reader ends with the function;
  // only the searcher goes back to the caller.
  IndexReader reader = check(open_index_folder(folder).reader(), "reader");
  return reader.searcher();
}

}  // namespace quarrix::bench
