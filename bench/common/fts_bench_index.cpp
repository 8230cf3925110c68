/*
 * Supplies the text schema and the empty index that the corpus writers start from. The metadata
 * goes to disk first and is then repeated in memory, so the returned Index and its folder agree on
 * schema and settings.
 */
#include "bench/common/fts_bench_index.hpp"

#include <memory>
#include <stdexcept>

#include "bench/common/result_check.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/meta_file.hpp"

namespace quarrix::bench {

Schema corpus_schema(bool stored) {
  SchemaBuilder builder;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  text.stored = stored;
  // The inner check unwraps the field entry and the outer one the result of adding it. Writers
  // address fields by number, so title must stay first and body second.
  check(builder.add_field(check(FieldEntry::new_text("title", text), "title")), "title field");
  check(builder.add_field(check(FieldEntry::new_text("body", text), "body")), "body field");
  return std::move(builder).build();
}

Index create_fresh_index(const std::filesystem::path& folder, const Schema& schema) {
  // Everything under the folder is deleted, not just index files, so the path must be one that can
  // be lost.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto mmap = MmapDirectory::open(folder);
  if (!mmap) throw std::runtime_error("cannot open the index folder");
  auto directory = check(ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap))), "directory");
  IndexSettings settings;
  // Saved while the directory is still held here; it is moved into the Index below.
  check(save_new_index_meta(schema, settings, directory), "meta.json");
  IndexMeta meta;
  meta.schema = schema;
  meta.index_settings = settings;
  return Index::from_parts(std::move(directory), meta, SegmentMetaInventory());
}

}  // namespace quarrix::bench
