/*
 * Builds a small index in memory and hands out searchers over it. The constructor saves the schema
 * as the directory's metadata. Each add_segment call then writes one finished segment and appends
 * its metadata to segments_, and searcher commits that whole list before it opens a reader. The
 * store helpers find their file through the same list, so they take segment numbers in the order
 * of the add_segment calls and need no commit first. A setup result that fails a check throws,
 * which stops the test at the broken step.
 */
#include "quarrix-extension/quarrix-client/src/stream/tests/result_index.hpp"

#include <stdexcept>

#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/index/tests/test_segment_writer.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"
#include "quarrix/src/indexer/segment_writer.hpp"
#include "quarrix/src/store/store_writer.hpp"

namespace quarrix::client::testing {
namespace {

// Throws instead of using a test assertion, so it also works in the constructor and in functions
// that return a value.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("result index: " + what);
}

// The entry is checked before it is moved from, because building a field can itself fail.
void add(SchemaBuilder& b, plat::Result<FieldEntry> entry) {
  check(entry.has_value(), "field entry");
  check(b.add_field(std::move(*entry)).has_value(), "add field");
}

}  // namespace

// The add calls follow the order of ResultField, from title at 0 to note at 10. A field inserted
// in the middle must be inserted in that enum too, or the ids of the later ones no longer match.
Schema result_schema() {
  SchemaBuilder b;
  TextOptions title;
  title.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  title.stored = true;
  title.fast = FastFieldTextOptions::is_enabled(true);
  add(b, FieldEntry::new_text("title", title));
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "default"};
  body.stored = true;
  add(b, FieldEntry::new_text("body", body));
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
  // One set of options serves delta, ratio and flag, so a change here alters all three columns.
  NumericOptions fast_stored;
  fast_stored.stored = true;
  fast_stored.fast = true;
  add(b, FieldEntry::new_i64("delta", fast_stored));
  add(b, FieldEntry::new_f64("ratio", fast_stored));
  add(b, FieldEntry::new_bool("flag", fast_stored));
  DateOptions when;
  when.stored = true;
  when.fast = true;
  when.precision = DatePrecision::Nanoseconds;
  add(b, FieldEntry::new_date("when", when));
  BytesOptions blob;
  blob.stored = true;
  blob.fast = true;
  add(b, FieldEntry::new_bytes("blob", blob));
  JsonObjectOptions meta;
  meta.stored = true;
  meta.indexing = TextFieldIndexing{RecordOption::Basic, true, "raw"};
  add(b, FieldEntry::new_json("meta", meta));
  NumericOptions note;
  note.stored = true;
  add(b, FieldEntry::new_u64("note", note));
  return std::move(b).build();
}

ResultIndex::ResultIndex(Schema schema) {
  auto dir = ManagedDirectory::wrap(std::make_unique<RamDirectory>());
  check(dir.has_value(), "directory");
  IndexMeta meta;
  meta.schema = std::move(schema);
  // The metadata is saved while dir still owns the directory; the next statement moves it into the
  // index.
  check(save_new_index_meta(meta.schema, meta.index_settings, *dir).has_value(), "meta");
  index_ = std::make_unique<Index>(Index::from_parts(std::move(*dir), meta, SegmentMetaInventory()));
}

// The new segment is recorded in segments_ but not committed, so a searcher needs a later call to
// searcher().
void ResultIndex::add_segment(const std::vector<DocumentFields>& docs, const std::vector<DocId>& deleted) {
  Segment segment = index_->new_segment();
  auto store_file = segment.open_write(SegmentComponent::Store);
  check(store_file.has_value(), "store");
  // Small blocks, so that a batch spans several of them.
  auto store = std::make_unique<StoreWriter>(std::move(*store_file), Compressor::Lz4, 4096, false);
  auto writer = SegmentWriter::create(index_->schema(), index_->tokenizers(), std::move(store));
  check(writer.has_value(), "writer");
  for (std::size_t i = 0; i < docs.size(); ++i) {
    auto st = (*writer)->add_document(i, docs[i]);
    // The error text is read only on failure, since a successful result holds no error.
    check(st.has_value(), st ? "" : "add_document: " + st.error().text());
  }
  auto st = finish_segment(**writer, segment);
  check(st.has_value(), st ? "" : st.error().text());
  // The maximum is the number of documents written, not the number left alive: 10 documents with
  // one deleted still give 10.
  segments_.push_back(quarrix::testing::write_segment_deletes(
      *index_, segment.meta().with_max_doc(static_cast<std::uint32_t>(docs.size())), deleted));
}

std::size_t ResultIndex::store_size(std::size_t segment) const {
  const auto path = Segment(*index_, segments_.at(segment)).component_path(SegmentComponent::Store);
  auto bytes = index_->directory().atomic_read(path);
  check(bytes.has_value(), "read store");
  return bytes->size();
}

// Reads the whole file, changes one byte in that copy and writes it all back. Valid offsets run
// from 0 to store_size(segment) - 1.
void ResultIndex::corrupt_store(std::size_t segment, std::size_t offset, std::uint8_t value) {
  const auto path = Segment(*index_, segments_.at(segment)).component_path(SegmentComponent::Store);
  auto bytes = index_->directory().atomic_read(path);
  check(bytes.has_value(), "read store");
  bytes->at(offset) = value;
  check(index_->directory().atomic_write(path, *bytes).has_value(), "write store");
}

// Passes the full segment list on each call, not just the segments added since the last one.
// Reloading is manual, so segments added afterwards need another call.
Searcher ResultIndex::searcher() {
  quarrix::testing::commit_segments(*index_, segments_, 1);
  auto reader = IndexReaderBuilder{*index_, ReloadMode::Manual}.try_build();
  check(reader.has_value(), reader ? "" : reader.error().text());
  return reader->searcher();
}

// With n = 3 and first = 10 the titles are t10, t11 and t12 and the sizes 10, 11 and 12. The other
// fields are left out of the documents. The sum first + k is taken in 32 bits before it is
// widened, so it has to stay below 2^32.
std::vector<DocumentFields> plain_docs(std::uint32_t n, std::uint32_t first, const std::string& word) {
  std::vector<DocumentFields> docs;
  docs.reserve(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    DocumentFields doc;
    doc.emplace_back(kTitle, OwnedValue("t" + std::to_string(first + k)));
    doc.emplace_back(kBody, OwnedValue("common " + word));
    doc.emplace_back(kSize, OwnedValue(std::uint64_t{first + k}));
    docs.push_back(std::move(doc));
  }
  return docs;
}

}  // namespace quarrix::client::testing
