/*
 * Checks how a segment's writing starts and ends: the memory budget given to a SegmentWriter, and
 * the output files opened and closed by the segment serializer. The budget tests cover the size of
 * the term table, refusal of a budget that is too small, growth of the memory figure and the
 * lookup of analyzers. The last test takes outputs from the serializer, closes one, drops another
 * and lets the final close finish the rest. Indexes live in a RamDirectory, so no disk is used.
 */
#include "quarrix/src/indexer/segment_serializer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "quarrix/src/directory/composite_file.hpp"
#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/segment_writer.hpp"
#include "quarrix/src/store/store_reader.hpp"
#include "quarrix/src/tokenizer/whitespace_tokenizer.hpp"

namespace quarrix {
namespace {

Schema text_and_number_schema() {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("body", text)));
  NumericOptions number;
  number.indexed = true;
  number.fast = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("n", number)));
  return std::move(b).build();
}

Index new_index(IndexSettings settings = {}) {
  auto dir = ManagedDirectory::wrap(std::make_unique<RamDirectory>());
  EXPECT_TRUE(dir);
  IndexMeta meta;
  meta.schema = text_and_number_schema();
  meta.index_settings = settings;
  EXPECT_TRUE(save_new_index_meta(meta.schema, meta.index_settings, *dir));
  return Index::from_parts(std::move(*dir), meta, SegmentMetaInventory());
}

// A file exists once it is opened for writing, while open_read also needs it finished, so a true
// result doesn't show that the component is complete.
bool component_exists(const Segment& segment, SegmentComponent component) {
  return *segment.index().directory().exists(segment.component_path(component));
}

TEST(SegmentWriterBudget, TermTableSizedFromTheBudget) {
  // The budgets sit on both sides of the steps. In these rows a table of n slots needs 24n + 3
  // bytes, so 2048 slots start at 49,155 while 49,154 still gives 1024. The last row shows the
  // upper limit.
  for (const auto& [budget, slots] : std::vector<std::pair<std::uint64_t, std::size_t>>{
           {24'579, 1024}, {49'154, 1024}, {49'155, 2048}, {12'582'914, 262'144}, {12'582'915, 524'288},
           {std::uint64_t{1} << 40, 524'288}}) {
    EXPECT_EQ(term_table_capacity_for_budget(budget), slots) << budget;
  }
  EXPECT_FALSE(term_table_capacity_for_budget(24'578));

  Index index = new_index();
  const Segment segment = index.new_segment();
  auto writer = SegmentWriter::create_for_segment(49'155, segment);
  ASSERT_TRUE(writer);
  EXPECT_EQ((*writer)->arenas().term_table.num_slots(), 2048u);

  // Too small: refused before any file is opened.
  const Segment other = index.new_segment();
  auto refused = SegmentWriter::create_for_segment(24'578, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), QuarrixErrorKind::InvalidArgument);
  EXPECT_EQ(refused.error().message(),
            "per thread memory budget (=24578) is too small. Raise the memory budget or lower the number of threads.");
  EXPECT_FALSE(component_exists(other, SegmentComponent::Store));
}

// The figure callers compare with their budget grows with the documents, so filling a writer ends.
TEST(SegmentWriterBudget, MemoryUsageReachesTheBudget) {
  Index index = new_index();
  const std::uint64_t budget = 8 << 20;
  auto writer = SegmentWriter::create_for_segment(budget, index.new_segment());
  ASSERT_TRUE(writer);
  SegmentWriter& w = **writer;
  // 8 MiB lies between the steps at 6,291,459 and 12,582,915 bytes, so the table has 262,144 slots
  // of 8 bytes and the figure is at least 2 MiB before any document.
  const std::size_t initial = w.mem_usage();
  // Term table slots, one page in each arena, the fieldnorm buffer's room.
  EXPECT_GE(initial, 262'144 * 8 + 2 * stacker::kPageSize + FieldNormsWriter::kInitialRoom);
  DocId doc = 0;
  // The document limit keeps the loop finite if the figure stops growing; the checks after the
  // loop then fail.
  while (w.mem_usage() < budget && doc < 1'000'000) {
    std::string text;
    // doc * 20 + i never repeats, so each document brings 20 new terms and the writer has to keep
    // using more memory.
    for (int i = 0; i < 20; ++i) text += "t" + std::to_string(doc * 20 + i) + " ";
    ASSERT_TRUE(w.add_document(doc, {{0, OwnedValue(text)}, {1, OwnedValue(std::uint64_t{doc})}}));
    ++doc;
  }
  EXPECT_GE(w.mem_usage(), budget);
  EXPECT_LT(doc, 1'000'000u);
}

TEST(SegmentWriterBudget, EveryFieldNeedsItsAnalyzer) {
  // The schema's text field asks for "default", which this manager lacks.
  TokenizerManager without_default;
  without_default.register_tokenizer("ws", TextAnalyzer(std::make_unique<WhitespaceTokenizer>()));
  auto refused = resolve_field_tokenizers(text_and_number_schema(), without_default);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), QuarrixErrorKind::SchemaError);
  EXPECT_EQ(refused.error().message(), "Error getting tokenizer for field: body");
  auto analyzers = resolve_field_tokenizers(text_and_number_schema(), TokenizerManager::with_default_tokenizers());
  ASSERT_TRUE(analyzers);
  // One entry per schema field: the numeric field counts too, though it names no tokenizer.
  EXPECT_EQ(analyzers->size(), 2u);
}

// Outputs are taken out once; closing finishes what is left, the store last, with or without the
// compressor thread.
TEST(SegmentSerializer, TakingAndClosing) {
  for (const bool dedicated : {false, true}) {
    IndexSettings settings;
    settings.docstore_compress_dedicated_thread = dedicated;
    Index index = new_index(settings);
    const Segment segment = index.new_segment();
    auto serializer = open_segment_serializer(segment);
    ASSERT_TRUE(serializer);
    for (const auto component : {SegmentComponent::Store, SegmentComponent::FastFields, SegmentComponent::FieldNorms,
                                 SegmentComponent::Terms, SegmentComponent::Postings, SegmentComponent::Positions}) {
      EXPECT_TRUE(component_exists(segment, component));
    }
    // The bytes are read back but not decoded, so they need not form a real document.
    const std::vector<std::uint8_t> doc{0x80};
    ASSERT_TRUE(serializer->store_writer().store(doc));

    std::optional<InvertedIndexSerializer> postings(serializer->take_postings_serializer());
    // A second request for the postings output throws, while one for the fieldnorms output below
    // just comes back empty.
    EXPECT_THROW(serializer->take_postings_serializer(), std::logic_error);
    EXPECT_THROW(serializer->postings_serializer(), std::logic_error);
    // The result is a temporary, destroyed at the end of the statement without being closed, which
    // leaves its file unfinished for the check below.
    ASSERT_TRUE(serializer->take_fieldnorms_serializer());
    EXPECT_FALSE(serializer->take_fieldnorms_serializer());
    // Whoever takes an output has to close it; close_segment_serializer finishes only what is
    // left.
    ASSERT_TRUE(postings->close());

    ASSERT_TRUE(close_segment_serializer(std::move(*serializer))) << dedicated;
    // The fast-field file (never taken) and the store are complete; the dropped fieldnorm file is not.
    EXPECT_TRUE(segment.open_read(SegmentComponent::FastFields));
    EXPECT_FALSE(segment.open_read(SegmentComponent::FieldNorms));
    auto store = StoreReader::open(*segment.open_read(SegmentComponent::Store), 1);
    ASSERT_TRUE(store);
    // With the dedicated thread, this also shows that closing waited until the document was
    // written.
    EXPECT_TRUE(store->get_document_bytes(0));
  }
}

}  // namespace
}  // namespace quarrix
