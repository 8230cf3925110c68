/*
 * Defines the four-field schema for the reader benchmarks and reopens an index that was already
 * committed. The builder of that index fills fields by number, so the schema's order and types and
 * the builder's values must change together.
 */
#include "bench/common/reader_bench_index.hpp"

#include <memory>
#include <stdexcept>

#include "bench/common/result_check.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/meta_file.hpp"

namespace quarrix::bench {

Schema reader_bench_schema() {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  text.stored = true;
  TextOptions id;
  // Unlike the title and body, the id is indexed without frequencies or positions, and the "raw"
  // tokenizer keeps it whole as one term.
  id.indexing = TextFieldIndexing{RecordOption::Basic, false, "raw"};
  id.stored = true;
  id.fast = FastFieldTextOptions::is_enabled(true);
  NumericOptions size;
  size.stored = true;
  size.fast = true;
  // The order of these four calls fixes the field ids 0 to 3.
  check(b.add_field(check(FieldEntry::new_text("title", text), "title")), "title field");
  check(b.add_field(check(FieldEntry::new_text("body", text), "body")), "body field");
  check(b.add_field(check(FieldEntry::new_text("id", id), "id")), "id field");
  check(b.add_field(check(FieldEntry::new_u64("size", size), "size")), "size field");
  return std::move(b).build();
}

Index open_committed_index(const std::filesystem::path& folder) {
  auto mmap = MmapDirectory::open(folder);
  if (!mmap) throw std::runtime_error("cannot open the index folder");
  auto dir = check(ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap))), "directory");
  SegmentMetaInventory inventory;
  // The metadata is read through the directory before that is moved into the Index, and the
  // inventory used for loading is passed on with it.
  auto meta = check(load_index_meta(dir, inventory), "load meta");
  return Index::from_parts(std::move(dir), meta, inventory);
}

}  // namespace quarrix::bench
