// An index written by the engine's segment writer reads the same whether it is opened from its folder,
// from a bundle of that folder made by the independent packer, or from that bundle behind the RAM
// block cache.

#include <gtest/gtest.h>

#include <map>

#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/bundle_directory.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/local_file_source.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/tests/bundle_packer.hpp"
#include "quarrix-extension/quarrix-client/tests/test_index_writer.hpp"
#include "quarrix-extension/quarrix-client/src/ram_cache/caching_byte_source.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/postings/inverted_index_reader.hpp"
#include "quarrix/src/store/store_reader.hpp"

namespace quarrix::client {
namespace {

// Uses EXPECT because the ASSERT macros return without a value and this function returns an Index.
// The error text after << is evaluated only when the check fails.
Index open_index(std::unique_ptr<Directory> directory) {
  auto managed = ManagedDirectory::wrap(std::move(directory));
  EXPECT_TRUE(managed) << managed.error().text();
  SegmentMetaInventory inventory;
  auto meta = load_index_meta(*managed, inventory);
  EXPECT_TRUE(meta) << meta.error().text();
  return Index::from_parts(std::move(*managed), *meta, inventory);
}

// Everything a reader sees: per segment, every stored document and every term's documents and
// frequencies of both fields.
struct Contents {
  // stored[s][d] holds the raw bytes of document d in segment s.
  std::vector<std::vector<std::string>> stored;
  // For each segment, the key is the field number and the term, and the value is a flat list of
  // document and frequency pairs. A term found twice in document 3 and once in document 7 gives
  // {3, 2, 7, 1}.
  std::vector<std::map<std::string, std::vector<std::uint32_t>>> postings;
  // Equality depends on order as well, so both sides must list their segments and documents in the
  // same sequence.
  bool operator==(const Contents&) const = default;
};

// Copies everything into strings and vectors, so the result stays valid after the index and its
// directory are gone. The test relies on this, as it passes a temporary index.
Contents read_all(const Index& index) {
  Contents out;
  auto reader = index.reader();
  EXPECT_TRUE(reader) << reader.error().text();
  const Searcher searcher = reader->searcher();
  for (const auto& segment : searcher.segment_readers()) {
    auto store = StoreReader::open(segment->store_file(), 4);
    EXPECT_TRUE(store);
    auto& docs = out.stored.emplace_back();
    // Walks every id below max_doc without asking whether the document is deleted.
    for (std::uint32_t doc = 0; doc < segment->max_doc(); ++doc) {
      auto bytes = store->get_document_bytes(doc);
      EXPECT_TRUE(bytes);
      docs.emplace_back(bytes->as_string_view());
    }
    auto& terms = out.postings.emplace_back();
    // Covers field ids 0 and 1; a further field in the test index would need a higher bound here
    // to be compared.
    for (std::uint32_t field = 0; field < 2; ++field) {
      auto inverted = segment->inverted_index(Field(field));
      EXPECT_TRUE(inverted);
      // Two open bounds make the stream cover the whole term dictionary of the field.
      auto stream = (*inverted)->terms().range(KeyBound::unbounded(), KeyBound::unbounded());
      while (*stream.advance()) {
        // The field number keeps equal terms of the two fields apart: "w" becomes "0:w" in one and
        // "1:w" in the other.
        const std::string key = std::to_string(field) + ":" + std::string(stream.key().begin(), stream.key().end());
        auto info = (*inverted)->terms().term_info_from_ord(stream.term_ord());
        auto block = (*inverted)->read_block_postings(*info, RecordOption::WithFreqs);
        EXPECT_TRUE(block);
        // The first block is ready before any advance, so each block is read first and the cursor
        // moved afterwards. An empty block marks the end of the list.
        while (!block->docs().empty()) {
          for (std::size_t i = 0; i < block->docs().size(); ++i) {
            terms[key].push_back(block->docs()[i]);
            terms[key].push_back(block->freqs()[i]);
          }
          EXPECT_TRUE(block->advance());
        }
      }
    }
  }
  return out;
}

TEST(BundleIndex, FolderAndBundleReadTheSame) {
  plat::testing::TempDir dir;
  std::filesystem::create_directory(dir / "index");
  // A fatal failure inside a helper leaves only that helper, so the wrapper is needed to stop the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(testing::write_test_index(dir / "index"));
  // The bundle is placed beside the folder, not in it, so it is not among the files being packed.
  ASSERT_NO_FATAL_FAILURE(testing::pack_folder(dir / "index", dir / "index.bundle"));

  auto mmap = MmapDirectory::open(dir / "index");
  ASSERT_TRUE(mmap);
  const Contents from_folder = read_all(open_index(std::make_unique<MmapDirectory>(std::move(*mmap))));

  auto source = LocalFileSource::open(dir / "index.bundle");
  ASSERT_TRUE(source);
  auto bundle = read_bundle_footer(*source);
  ASSERT_TRUE(bundle);
  const Contents from_bundle = read_all(open_index(std::make_unique<BundleDirectory>(std::move(*bundle))));

  // The same bundle behind a small RAM block cache that evicts all the time, with read-ahead.
  auto file = LocalFileSource::open(dir / "index.bundle");
  ASSERT_TRUE(file);
  auto cache = std::make_shared<ByteRangeCache>(RamCacheSettings{8 * 4096, 4096, 4, 2});
  // The test keeps its own reference to the cache, so the counters can still be read once the
  // index is gone.
  auto cached = read_bundle_footer(std::make_shared<CachingByteSource>(*file, cache, "index.bundle"));
  ASSERT_TRUE(cached);
  const Contents from_ram_cache = read_all(open_index(std::make_unique<BundleDirectory>(std::move(*cached))));
  // Equal contents alone would not show that the cache took part. Hits and evictions prove that
  // blocks were both reused and pushed out during the read.
  EXPECT_GT(cache->counters().hits, 0u);
  EXPECT_GT(cache->counters().evictions, 0u);

  // These sizes keep the comparisons below from passing on empty results. The segment count is an
  // ASSERT because the next lines index into both segments.
  ASSERT_EQ(from_folder.stored.size(), 2u);
  EXPECT_EQ(from_folder.stored[0].size(), 500u);
  EXPECT_EQ(from_folder.stored[1].size(), 37u);
  EXPECT_GT(from_folder.postings[0].size(), 500u);
  EXPECT_EQ(from_bundle, from_folder);
  EXPECT_EQ(from_ram_cache, from_folder);
}

}  // namespace
}  // namespace quarrix::client
