/*
 * Checks the way from an index to its segment files: file names, new segments, the segment list in
 * meta.json, and reads and writes through the managed directory. A Segment joins an index with one
 * tracked record, and the inventory lists that record while something holds it. An Index can be
 * assembled from parts without a meta.json, but asking for its searchable segments reads that
 * file, so new_index() can leave it out to reach the error path.
 */
#include "quarrix/src/index/index.hpp"

#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/store/store_reader.hpp"
#include "quarrix/src/store/store_writer.hpp"

namespace quarrix {
namespace {

ManagedDirectory managed_ram() {
  auto dir = ManagedDirectory::wrap(std::make_unique<RamDirectory>());
  EXPECT_TRUE(dir);
  return std::move(*dir);
}

Index new_index(bool with_meta = true) {
  ManagedDirectory dir = managed_ram();
  IndexMeta meta;
  if (with_meta) {
    EXPECT_TRUE(save_new_index_meta(meta.schema, meta.index_settings, dir));
  }
  return Index::from_parts(std::move(dir), meta, SegmentMetaInventory());
}

TEST(SegmentComponents, FileNames) {
  const SegmentId id(SegmentId::Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                                      0xdd, 0xee, 0xff});
  const std::string hex = "00112233445566778899aabbccddeeff";
  // These names are made without an opstamp, in which case the delete file takes 0; the other
  // components carry no opstamp in their names.
  const std::vector<std::pair<SegmentComponent, std::string>> names = {
      {SegmentComponent::Postings, ".idx"},     {SegmentComponent::Positions, ".pos"},
      {SegmentComponent::FastFields, ".fast"},  {SegmentComponent::FieldNorms, ".fieldnorm"},
      {SegmentComponent::Terms, ".term"},       {SegmentComponent::Store, ".store"},
      {SegmentComponent::Delete, ".0.del"},
  };
  for (const auto& [component, suffix] : names) EXPECT_EQ(component_path(id, std::nullopt, component), hex + suffix);
  EXPECT_EQ(component_path(id, 42, SegmentComponent::Delete), hex + ".42.del");

  Index index = new_index();
  // Here the opstamp comes from the record's DeleteMeta, 42, and not from an argument.
  Segment with_deletes(index, index.inventory().track(InnerSegmentMeta{id, 10, DeleteMeta{1, 42}}));
  EXPECT_EQ(with_deletes.component_path(SegmentComponent::Delete), hex + ".42.del");
}

TEST(Index, NewSegmentsAndTheirCounts) {
  Index index = new_index();
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    Segment s = index.new_segment();
    const std::string h = s.id().hyphenated();
    // In the hyphenated form of a version 4 UUID, character 14 is the version digit and character
    // 19 holds the variant bits, which allow only 8, 9, a or b.
    EXPECT_EQ(h[14], '4') << h;
    EXPECT_NE(std::string("89ab").find(h[19]), std::string::npos) << h;
    EXPECT_EQ(s.meta().max_doc(), 0U);
    EXPECT_FALSE(s.meta().deletes());
    ids.insert(h);
  }
  EXPECT_EQ(ids.size(), 20U);

  // Held in an optional so that the original record can be released before the inventory is
  // listed.
  std::optional<Segment> fresh = index.new_segment();
  const SegmentId id = fresh->id();
  // Makes a second record with the same id; the first stays at 0 documents until it is released.
  Segment counted = fresh->with_max_doc(1000);
  EXPECT_EQ(counted.id(), id);
  EXPECT_EQ(counted.meta().max_doc(), 1000U);
  EXPECT_FALSE(counted.meta().deletes());
  // The count can be set only once: 0 to 1000 worked, a second call throws.
  EXPECT_THROW((void)counted.with_max_doc(5), std::logic_error);
  fresh.reset();
  const auto listed = index.inventory().list();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].max_doc(), 1000U);
  // max_doc is 0, so the check on the count passes and the one on deletes is what throws.
  Segment deleted(index, index.inventory().track(InnerSegmentMeta{id, 0, DeleteMeta{0, 3}}));
  try {
    (void)deleted.with_max_doc(1);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "assertion failed: self.tracked.deletes.is_none()");
  }
}

TEST(Index, SearchableSegmentsComeFromMetaJson) {
  EXPECT_TRUE(new_index().searchable_segments()->empty());
  auto missing = new_index(false).searchable_segments();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), QuarrixErrorKind::OpenReadError);

  // A committed segment is listed; the handle made from a meta listing it does not hold it.
  ManagedDirectory dir = managed_ram();
  // A separate inventory for the writing side, so that the index's own inventory shows only what
  // searchable_segments() tracks.
  SegmentMetaInventory writer_inventory;
  IndexMeta meta;
  meta.segments.push_back(writer_inventory.track(InnerSegmentMeta{SegmentId(SegmentId::Bytes{1, 2, 3}), 7, std::nullopt}));
  ASSERT_TRUE(save_index_meta(meta, dir));
  SegmentMetaInventory inventory;
  Index index = Index::from_parts(std::move(dir), meta, inventory);
  // Assembling the index tracks nothing, even though the meta passed in lists a segment.
  EXPECT_TRUE(inventory.list().empty());
  auto segments = index.searchable_segments();
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 1U);
  EXPECT_EQ((*segments)[0].meta().max_doc(), 7U);
  // The record exists now because `segments` holds it.
  EXPECT_EQ(inventory.list().size(), 1U);
}

TEST(Index, SegmentComponentsGoThroughTheManagedDirectory) {
  Index index = new_index();
  // Copied before the segment file exists, so the copy can find it later only by sharing the
  // directory's state.
  const Index copy = index;  // a copy sees the same files
  Segment segment = index.new_segment();
  auto missing = segment.open_read(SegmentComponent::Store);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), OpenReadError::Kind::FileDoesNotExist);

  auto handle = segment.open_write(SegmentComponent::Store);
  ASSERT_TRUE(handle);
  StoreWriter writer(std::move(*handle), index.settings().docstore_compression, index.settings().docstore_blocksize,
                     index.settings().docstore_compress_dedicated_thread);
  const std::string doc = "stored document";
  ASSERT_TRUE(writer.store(std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size())));
  ASSERT_TRUE(writer.close());
  EXPECT_FALSE(segment.open_write(SegmentComponent::Store));  // exists already

  // Same record over the copied index: the path is equal, so this reads what was written through
  // the original.
  Segment seen_by_copy(copy, segment.meta());
  auto body = seen_by_copy.open_read(SegmentComponent::Store);
  ASSERT_TRUE(body);
  auto reader = StoreReader::open(*body, 1);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->get_document_bytes(0)->as_string_view(), doc);
  // The list of managed files is shared too: the copy knows the path registered by open_write on
  // the original.
  EXPECT_TRUE(copy.directory().meta_informations()->data.managed_paths.count(
      segment.component_path(SegmentComponent::Store).string()));
}

TEST(IndexBuilder, Defaults) {
  IndexBuilder builder;
  EXPECT_FALSE(builder.get_schema());
  EXPECT_EQ(builder.get_settings().docstore_blocksize, 16384U);
  EXPECT_EQ(builder.get_settings().docstore_compression, Compressor::Lz4);
  EXPECT_TRUE(builder.get_settings().docstore_compress_dedicated_thread);
  // Index text and fast fields have separate tokenizer registries, and both start with these
  // names.
  for (const char* name : {"raw", "default", "en_stem", "whitespace"}) {
    EXPECT_TRUE(builder.get_tokenizers().get(name)) << name;
    EXPECT_TRUE(builder.get_fast_field_tokenizers().get(name)) << name;
  }
  Index index = new_index();
  EXPECT_TRUE(index.tokenizers().get("en_stem"));
  EXPECT_FALSE(index.executor().is_pooled());
}

}  // namespace
}  // namespace quarrix
