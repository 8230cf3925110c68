/*
 * Writes a small index to disk segment by segment, for tests that open it through the entry
 * points. The metadata of a new index is saved first, then each list of documents becomes one
 * finished segment with its own deletions, and a last metadata save names the segments and so
 * commits them. A step that fails throws std::runtime_error, which ends the calling test.
 */
#include "quarrix-extension/quarrix-client/src/ffi/tests/scan_fixture.hpp"

#include <stdexcept>

#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/index/tests/test_segment_writer.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"
#include "quarrix/src/indexer/segment_writer.hpp"
#include "quarrix/src/store/store_writer.hpp"

namespace quarrix::client::testing {
namespace {

// The exception names only the step, as in "scan fixture: store"; the error held by the failed
// result is dropped.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("scan fixture: " + what);
}

void add(SchemaBuilder& b, plat::Result<FieldEntry> entry) {
  check(entry.has_value(), "field entry");
  check(b.add_field(std::move(*entry)).has_value(), "add field");
}

// The order of the add calls numbers the fields, and write_scan_index fills them by number: id is
// 0, size 1 and body 2.
Schema scan_schema() {
  SchemaBuilder b;
  TextOptions id;
  id.indexing = TextFieldIndexing{RecordOption::Basic, false, "raw"};
  id.stored = true;
  id.fast = FastFieldTextOptions::is_enabled(true);
  add(b, FieldEntry::new_text("id", id));
  NumericOptions size;
  size.indexed = true;
  size.stored = true;
  size.fast = true;
  add(b, FieldEntry::new_u64("size", size));
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  body.stored = true;
  add(b, FieldEntry::new_text("body", body));
  return std::move(b).build();
}

}  // namespace

void write_scan_index(const std::filesystem::path& folder, const std::vector<ScanSegment>& segments) {
  std::filesystem::create_directories(folder);
  const Schema schema = scan_schema();
  auto mmap = MmapDirectory::open(folder);
  check(mmap.has_value(), "directory");
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap)));
  check(managed.has_value(), "managed");
  check(save_new_index_meta(schema, IndexSettings{}, *managed).has_value(), "meta");
  IndexMeta meta;
  meta.schema = schema;
  Index index = Index::from_parts(std::move(*managed), meta, SegmentMetaInventory());
  std::vector<SegmentMeta> committed;
  // Runs on across segments: with 3 and then 2 documents the stamps are 0 to 2 and 3 to 4, and the
  // commit records 5.
  std::uint64_t opstamp = 0;
  for (const ScanSegment& seg : segments) {
    Segment segment = index.new_segment();
    auto store_file = segment.open_write(SegmentComponent::Store);
    check(store_file.has_value(), "store");
    auto store = std::make_unique<StoreWriter>(std::move(*store_file), Compressor::Lz4, 4096, false);
    auto writer = SegmentWriter::create(schema, index.tokenizers(), std::move(store));
    check(writer.has_value(), "writer");
    for (const ScanDoc& d : seg.docs) {
      auto st = (*writer)->add_document(opstamp++, {{0, OwnedValue(d.id)}, {1, OwnedValue(d.size)}, {2, OwnedValue(d.body)}});
      check(st.has_value(), "add");
    }
    check(finish_segment(**writer, segment).has_value(), "finish");
    const auto n = static_cast<std::uint32_t>(seg.docs.size());
    committed.push_back(quarrix::testing::write_segment_deletes(index, segment.with_max_doc(n).meta(), seg.deleted));
  }
  // Comes after every segment is finished, so an exception in the loop leaves files that the saved
  // metadata does not name.
  check(save_index_meta(IndexMeta{IndexSettings{}, committed, schema, opstamp, std::nullopt}, index.directory())
            .has_value(),
        "commit");
}

}  // namespace quarrix::client::testing
