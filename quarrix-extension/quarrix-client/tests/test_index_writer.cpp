// Test support: a small index of two segments written by the engine's segment writer.

#include "quarrix-extension/quarrix-client/tests/test_index_writer.hpp"

#include <gtest/gtest.h>

#include <random>

#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"
#include "quarrix/src/indexer/segment_writer.hpp"

namespace quarrix::client::testing {
namespace {

// Field ids follow the order of the add_field calls: title is 0 and body is 1, the numbers
// write_test_index uses in add_document. Swapping the calls would swap the texts without any
// error.
Schema test_schema() {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  text.stored = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("title", text)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("body", text)));
  return std::move(b).build();
}

}  // namespace

// Two segments of random documents, committed into the folder.
void write_test_index(const std::filesystem::path& folder, unsigned seed) {
  // A failed ASSERT returns from this helper only, so the calling test runs on unless it checks
  // for fatal failures itself.
  auto mmap = MmapDirectory::open(folder);
  ASSERT_TRUE(mmap);
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap)));
  ASSERT_TRUE(managed);
  const Schema schema = test_schema();
  IndexMeta meta;
  meta.schema = schema;
  ASSERT_TRUE(save_new_index_meta(meta.schema, meta.index_settings, *managed));
  Index index = Index::from_parts(std::move(*managed), meta, SegmentMetaInventory());

  std::mt19937 rng(seed);
  std::vector<SegmentMeta> committed;
  for (int s = 0; s < 2; ++s) {
    Segment segment = index.new_segment();
    auto store = std::make_unique<StoreWriter>(std::move(*segment.open_write(SegmentComponent::Store)),
                                               Compressor::Lz4, 1024, true);
    auto writer = SegmentWriter::create(schema, index.tokenizers(), std::move(store));
    ASSERT_TRUE(writer);
    // Ids restart at 0 in the second segment, so titles doc0 to doc36 occur in both.
    const std::uint32_t docs = s == 0 ? 500 : 37;
    for (std::uint32_t doc = 0; doc < docs; ++doc) {
      std::string title = "doc" + std::to_string(doc), body;
      // Twelve draws from w0 to w89, so a word can repeat within a body. The generator runs on
      // across segments, and one seed gives the same bodies each time.
      for (int w = 0; w < 12; ++w) body += "w" + std::to_string(rng() % 90) + " ";
      ASSERT_TRUE((*writer)->add_document(doc, {{0, OwnedValue(title)}, {1, OwnedValue(body)}}));
    }
    ASSERT_TRUE(finish_segment(**writer, segment));
    committed.push_back(segment.with_max_doc(docs).meta());
  }
  IndexMeta final_meta{index.settings(), committed, index.schema(), 1, std::nullopt};
  // Saved last, once both segments are finished, so the committed list holds no segment whose
  // writing failed halfway.
  ASSERT_TRUE(save_index_meta(final_meta, index.directory()));
}

}  // namespace quarrix::client::testing
