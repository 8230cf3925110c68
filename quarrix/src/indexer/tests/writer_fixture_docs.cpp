/*
 * Builds on-disk indexes for the index writer's tests and feeds them documents. Creating an index
 * writes its first meta file and then goes through the same opening path as any later reopen, so
 * both give an Index built from what is on disk. Setup failures are thrown as std::runtime_error.
 */
#include <stdexcept>

#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/tests/writer_fixture.hpp"
#include "quarrix/src/schema/value_codec.hpp"

namespace quarrix::testing {
namespace {

Schema test_schema() {
  // The order of these fields must match kKeyField, kTagField and kBodyField (0, 1, 2), because
  // documents and terms address fields by number.
  SchemaBuilder builder;
  NumericOptions indexed;
  // Key and tag are deleted and counted by term, which needs them indexed.
  indexed.indexed = true;
  indexed.stored = true;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  text.stored = true;
  if (!builder.add_field(*FieldEntry::new_u64("key", indexed)) || !builder.add_field(*FieldEntry::new_u64("tag", indexed)) ||
      !builder.add_field(*FieldEntry::new_text("body", text))) {
    throw std::runtime_error("test schema");
  }
  return std::move(builder).build();
}

ManagedDirectory open_directory(const std::filesystem::path& folder) {
  auto mmap = MmapDirectory::open(folder);
  if (!mmap) throw std::runtime_error("open directory");
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap)));
  if (!managed) throw std::runtime_error("managed directory");
  return std::move(*managed);
}

}  // namespace

Index create_test_index(const std::filesystem::path& folder) {
  ManagedDirectory dir = open_directory(folder);
  IndexMeta meta;
  meta.schema = test_schema();
  if (!save_new_index_meta(meta.schema, meta.index_settings, dir)) throw std::runtime_error("new meta");
  // The meta file has to be saved first, since opening reads it back.
  return open_test_index(folder);
}

Index open_test_index(const std::filesystem::path& folder) {
  ManagedDirectory dir = open_directory(folder);
  SegmentMetaInventory inventory;
  // The meta is loaded before the directory is moved into the index, and the same inventory serves
  // both calls.
  auto meta = load_index_meta(dir, inventory);
  if (!meta) throw std::runtime_error("load meta: " + meta.error().text());
  return Index::from_parts(std::move(dir), *meta, inventory);
}

Opstamp add_test_doc(IndexWriter& writer, std::uint64_t key, std::uint64_t tag, const std::string& body) {
  DocumentFields doc;
  doc.emplace_back(kKeyField, OwnedValue(key));
  doc.emplace_back(kTagField, OwnedValue(tag));
  doc.emplace_back(kBodyField, OwnedValue(body));
  return writer.add_document(std::move(doc));
}

}  // namespace quarrix::testing
