#include "quarrix/src/store/store_reader.hpp"

#include <lz4.h>

#include <gtest/gtest.h>

#include "quarrix/common/vint.hpp"
#include "quarrix/src/schema/value_codec.hpp"
#include "quarrix/src/store/lz4_block.hpp"
#include "quarrix/src/store/store_footer.hpp"
#include "quarrix/src/store/tests/store_test_support.hpp"

namespace quarrix {
namespace {

using B = std::vector<std::uint8_t>;
using store_test::to_vec;

void put_u32(B& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A block of documents: their bytes, the offset table, the count.
B make_block(const std::vector<B>& docs) {
  B block;
  std::vector<std::uint32_t> offsets;
  for (const auto& d : docs) {
    offsets.push_back(static_cast<std::uint32_t>(block.size()));
    block.insert(block.end(), d.begin(), d.end());
  }
  for (auto o : offsets) put_u32(block, o);
  put_u32(block, static_cast<std::uint32_t>(offsets.size()));
  return block;
}

// A store of one stored block holding `num_docs` documents, with the given footer fields.
FileSlice one_block_store(const B& stored, std::uint32_t num_docs, std::uint32_t version, std::uint8_t compressor,
                          std::uint8_t reserved_fill = 0) {
  B file = stored;
  // Skip index: one layer holding one checkpoint block {count 1, doc 0, byte 0, (num_docs, len)}.
  B layer = {0x81, 0x80, 0x80};
  vint_write_u64(num_docs, layer);
  vint_write_u64(stored.size(), layer);
  file.push_back(0x81);
  vint_write_u64(layer.size(), file);
  file.insert(file.end(), layer.begin(), layer.end());
  DocStoreFooter footer{version, stored.size(), compressor};
  auto f = footer.serialize();
  std::fill(f.begin() + 13, f.end(), reserved_fill);
  file.insert(file.end(), f.begin(), f.end());
  return FileSlice(OwnedBytes(file));
}

std::string open_error(const B& bytes) {
  auto r = StoreReader::open(FileSlice(OwnedBytes(bytes)), 1);
  EXPECT_FALSE(r);
  return r ? "" : r.error().message();
}

TEST(StoreReader, FooterFixtures) {
  EXPECT_EQ(open_error(B(27, 0)), "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27).");
  B empty = {0x80};
  auto f = DocStoreFooter{2, 0, 1}.serialize();
  empty.insert(empty.end(), f.begin(), f.end());
  ASSERT_EQ(empty.size(), 29U);
  auto reader = StoreReader::open(FileSlice(OwnedBytes(empty)), 10);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->block_checkpoints().empty());
  auto missing = reader->get_document_bytes(0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), QuarrixErrorKind::InvalidArgument);
  EXPECT_EQ(missing.error().message(), "Failed to lookup Doc #0.");
  EXPECT_EQ(reader->cache_stats().misses, 0U);

  B v3 = empty;
  v3[1] = 3;
  EXPECT_EQ(open_error(v3), "Invalid doc store version 3");
  B bad_compressor = empty;
  bad_compressor[1 + 12] = 2;
  EXPECT_EQ(open_error(bad_compressor), "unknown compressor id 2");
  B offset_past_end = empty;
  offset_past_end[1 + 4] = 9;
  EXPECT_FALSE(StoreReader::open(FileSlice(OwnedBytes(offset_past_end)), 1));
}

TEST(StoreReader, ReadsHandMadeStoresOfBothVersions) {
  // One document holding the date 1 in field 0; version 1 counts microseconds.
  B doc;
  ASSERT_TRUE(encode_document(doc, {{0, OwnedValue(DateTime{1})}}));
  const B block = make_block({B{1, 2}, doc});
  for (std::uint32_t version : {1U, 2U}) {
    auto reader = StoreReader::open(one_block_store(block, 2, version, 0, 0xAB), 4);
    ASSERT_TRUE(reader) << reader.error().text();
    EXPECT_EQ(reader->doc_store_version(), version);
    EXPECT_EQ(to_vec(*reader->get_document_bytes(0)), (B{1, 2}));
    auto bytes = reader->get_document_bytes(1);
    ASSERT_TRUE(bytes);
    auto fields = decode_document(bytes->as_slice(), static_cast<std::uint8_t>(reader->doc_store_version()));
    ASSERT_TRUE(fields);
    EXPECT_EQ((*fields)[0].second, OwnedValue(DateTime{version == 1 ? 1000 : 1}));
    EXPECT_EQ(reader->get_document_bytes(2).error().message(), "Failed to lookup Doc #2.");
  }
}

TEST(StoreReader, CorruptBlocks) {
  // An LZ4 block whose prefix promises 100 bytes that decode to 99.
  B raw(99, 'x');
  B stored;
  put_u32(stored, 100);
  B compressed(LZ4_compressBound(99));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(compressed.data()),
                               99, static_cast<int>(compressed.size()));
  stored.insert(stored.end(), compressed.begin(), compressed.begin() + n);
  auto reader = StoreReader::open(one_block_store(stored, 1, 2, 1), 1);
  ASSERT_TRUE(reader);
  auto doc = reader->get_document_bytes(0);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind(), QuarrixErrorKind::IoError);
  EXPECT_EQ((*doc.error().io_error())->message(), "doc store block not completely decompressed, data corruption");

  // A prefix of 4 GiB over a few bytes is refused without sizing a buffer for it.
  B huge = {0xff, 0xff, 0xff, 0xff, 0x10, 0x41};
  auto huge_reader = StoreReader::open(one_block_store(huge, 1, 2, 1), 1);
  ASSERT_TRUE(huge_reader);
  EXPECT_FALSE(huge_reader->get_document_bytes(0));

  // A large prefix is believed only when the sequences add up to it: 0x11 tokens (one literal, a match
  // of five at offset 0x1111) are malformed, and a prefix above LZ4's input limit is refused at once.
  for (const std::uint32_t prefix : {static_cast<std::uint32_t>(kUncheckedStoreBlockBytes + 1), 0xFFFFFFF0U}) {
    B capped;
    put_u32(capped, prefix);
    capped.resize(4 + prefix / 255 + 1, 0x11);
    auto capped_reader = StoreReader::open(one_block_store(capped, 1, 2, 1), 1);
    ASSERT_TRUE(capped_reader);
    auto capped_doc = capped_reader->get_document_bytes(0);
    ASSERT_FALSE(capped_doc);
    EXPECT_EQ((*capped_doc.error().io_error())->message(), "doc store block not completely decompressed, data corruption");
  }
  // A block above the threshold whose sequences do add up is read.
  const B large(kUncheckedStoreBlockBytes + 100, 'z');
  std::vector<std::uint8_t> packed;
  ASSERT_TRUE(lz4_compress_block(large, packed));
  auto unpacked = lz4_decompress_block(packed);
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  EXPECT_EQ(unpacked->len(), large.size());

  // Positions inside a block of three documents.
  const OwnedBytes block(make_block({B{1}, B{2, 2}, B{3}}));
  EXPECT_EQ(to_vec(*document_in_block(block, 1)), (B{2, 2}));
  EXPECT_EQ(to_vec(*document_in_block(block, 2)), (B{3}));
  auto past_table = document_in_block(block, 3);
  ASSERT_FALSE(past_table);
  EXPECT_EQ((*past_table.error().io_error())->kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(document_in_block(block, 4).error().message(), "Attempted to read doc from wrong block");
  // A count larger than the block, and offsets that point past the table.
  B bad_count = make_block({B{1}});
  bad_count[bad_count.size() - 1] = 0x40;
  EXPECT_FALSE(document_in_block(OwnedBytes(bad_count), 0));
  B bad_offset = make_block({B{1}, B{2}});
  bad_offset[2 + 4] = 0x50;
  EXPECT_FALSE(document_in_block(OwnedBytes(bad_offset), 0));
}

// The walk over every document trusts no count from the bytes: a checkpoint naming billions of
// documents for a block of two ends with one error, whatever the filter accepts.
TEST(StoreReader, WalkIsBoundedByWhatTheBlockHolds) {
  const B block = make_block({B{1}, B{2}});
  for (std::uint32_t named : {3U, 1U, 4000000000U}) {
    auto reader = StoreReader::open(one_block_store(block, named, 2, 0), 1);
    ASSERT_TRUE(reader);
    for (bool accept : {false, true}) {
      std::vector<std::pair<std::uint32_t, bool>> seen;
      reader->for_each_document([&](std::uint32_t) { return accept; },
                                [&](std::uint32_t d, IoResult<OwnedBytes> bytes) { seen.emplace_back(d, bytes.has_value()); });
      EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, bool>>{{0, false}})) << named << " " << accept;
    }
  }
  auto good = StoreReader::open(one_block_store(block, 2, 2, 0), 1);
  ASSERT_TRUE(good);
  std::vector<std::uint32_t> docs;
  good->for_each_document({}, [&](std::uint32_t d, IoResult<OwnedBytes> bytes) {
    EXPECT_TRUE(bytes);
    docs.push_back(d);
  });
  EXPECT_EQ(docs, (std::vector<std::uint32_t>{0, 1}));
}

TEST(StoreReader, BlockCache) {
  std::vector<B> docs;
  for (std::uint32_t i = 0; i < 6; ++i) docs.push_back(store_test::doc_bytes(i, 40));
  const FileSlice body = store_test::write_store(docs, {Compressor::Lz4, 0, false});
  struct Case {
    std::size_t capacity;
    std::vector<std::uint32_t> reads;
    std::uint64_t hits, misses;
    std::size_t entries;
  };
  const std::vector<Case> cases = {
      {0, {0, 0, 0}, 0, 3, 0},
      {1, {0, 1, 0}, 0, 3, 1},
      {2, {0, 1, 0, 1}, 2, 2, 2},
      {2, {0, 1, 2, 0}, 0, 4, 2},  // 0 was the least recently used when 2 came in
      {2, {0, 1, 0, 2, 0}, 2, 3, 2},
  };
  for (const auto& c : cases) {
    StoreReader reader = store_test::open_store(body, c.capacity);
    for (std::uint32_t d : c.reads) ASSERT_EQ(to_vec(*reader.get_document_bytes(d)), docs[d]);
    const CacheStats stats = reader.cache_stats();
    EXPECT_EQ(stats.hits, c.hits) << c.capacity;
    EXPECT_EQ(stats.misses, c.misses) << c.capacity;
    EXPECT_EQ(stats.num_entries, c.entries) << c.capacity;
  }
}

}  // namespace
}  // namespace quarrix
