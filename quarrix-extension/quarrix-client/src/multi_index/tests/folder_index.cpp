/*
 * Writes a complete index folder for tests, with a title and a body field. Metadata of an empty
 * index is saved first, then each list of documents is written as its own segment, and a second
 * save of the metadata names the finished segments. A failure at any checked step is thrown as an
 * exception, so a test stops there instead of running on a partial index.
 */
#include "quarrix-extension/quarrix-client/src/multi_index/tests/folder_index.hpp"

#include <stdexcept>

#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"
#include "quarrix/src/indexer/segment_writer.hpp"

namespace quarrix::client::testing {
namespace {

// For a QuarrixError this overload is the more specialized one and is chosen, which puts the
// error's own text in the exception. Other error types fall to the overload below, which needs no
// text() from them.
template <typename T>
T need(tl::expected<T, QuarrixError> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}
template <typename T, typename E>
T need(tl::expected<T, E> r, const char* what) {
  if (!r) throw std::runtime_error(what);
  return std::move(*r);
}
void need(const Status& s, const char* what) {
  if (!s) throw std::runtime_error(std::string(what) + ": " + s.error().text());
}

}  // namespace

void write_folder_index(const std::filesystem::path& folder, const std::vector<std::vector<FolderDoc>>& segments,
                        const FolderIndexOptions& options) {
  std::filesystem::create_directories(folder);
  SchemaBuilder b;
  TextOptions title;
  title.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, options.title_tokenizer};
  title.stored = true;
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  body.stored = options.body_stored;
  need(b.add_field(*FieldEntry::new_text("title", title)), "title");
  need(b.add_field(*FieldEntry::new_text("body", body)), "body");
  const Schema schema = std::move(b).build();

  auto mmap = need(MmapDirectory::open(folder), "directory");
  auto managed = need(ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(mmap))), "managed");
  need(save_new_index_meta(schema, IndexSettings{}, managed), "meta");
  IndexMeta meta;
  meta.schema = schema;
  Index index = Index::from_parts(std::move(managed), meta, SegmentMetaInventory());
  std::vector<SegmentMeta> committed;
  std::uint64_t opstamp = 0;
  for (const auto& docs : segments) {
    Segment segment = index.new_segment();
    auto store = std::make_unique<StoreWriter>(need(segment.open_write(SegmentComponent::Store), "store"),
                                               Compressor::Lz4, 16384, false);
    auto writer = need(SegmentWriter::create(schema, index.tokenizers(), std::move(store)), "writer");
    for (const FolderDoc& d : docs) {
      // Field ids follow the order of the add_field calls: title is 0 and body is 1. Reordering
      // those calls would swap the values here.
      need(writer->add_document(opstamp++, {{0, OwnedValue(d.title)}, {1, OwnedValue(d.body)}}), "add");
    }
    need(finish_segment(*writer, segment), "finish");
    committed.push_back(segment.with_max_doc(static_cast<std::uint32_t>(docs.size())).meta());
  }
  // `opstamp` has counted the documents of all segments: lists of 3 and 2 documents use 0 to 4,
  // and 5 is saved here.
  need(save_index_meta(IndexMeta{IndexSettings{}, committed, schema, opstamp, std::nullopt}, index.directory()),
       "commit");
}

}  // namespace quarrix::client::testing
