/*
 * These tests write optional, multivalued, full and empty column indexes, open them again and
 * compare lookups with plain vectors. Some also pin the exact bytes: a VInt document count, the
 * data of the non-empty blocks, four bytes of meta per such block and a two-byte block count. A
 * block covers 65536 documents and is stored as sparse offsets or as a dense bitmap, so many
 * inputs sit on the edges between these forms. Damaged bytes must be refused when the index is
 * opened, before a lookup runs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "quarrix/columnar/column_index/column_index.hpp"
#include "quarrix/columnar/column_values/u64_codecs.hpp"

namespace quarrix::columnar {
namespace {

// The serializer's return value must equal the number of bytes it appended, since a column's
// trailer is built from that number.
std::vector<std::uint8_t> serialize_optional(const std::vector<std::uint32_t>& docs, std::uint32_t num_docs) {
  std::vector<std::uint8_t> out;
  VecSink sink(out);
  SpanIterable<std::uint32_t> seq(docs);
  auto n = serialize_optional_index(seq, num_docs, sink);
  EXPECT_TRUE(n.has_value());
  EXPECT_EQ(*n, out.size());
  return out;
}

OptionalIndex open_optional(const std::vector<std::uint8_t>& bytes) {
  auto idx = OptionalIndex::open(OwnedBytes(bytes));
  EXPECT_TRUE(idx.has_value()) << idx.error().message();
  return std::move(*idx);
}

// Copies the bytes because the metas read this way may start at an unaligned offset.
std::uint32_t read_u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Every lookup against a plain sorted vector of the present documents.
void check_against_vector(const OptionalIndex& idx, const std::vector<std::uint32_t>& docs, std::uint32_t num_docs) {
  ASSERT_EQ(idx.num_non_null(), docs.size());
  std::vector<bool> present(num_docs + 1, false);
  for (auto d : docs) present[d] = true;
  std::uint32_t rank = 0;
  // Runs one step past the last document: rank is also defined there and must give the total,
  // while the membership lookups stop before it.
  for (std::uint32_t d = 0; d <= num_docs; ++d) {
    ASSERT_EQ(idx.rank(d), rank) << d;
    if (d < num_docs) {
      ASSERT_EQ(idx.contains(d), present[d]) << d;
      ASSERT_EQ(idx.rank_if_present(d), present[d] ? std::optional<std::uint32_t>(rank) : std::nullopt) << d;
    }
    // Counted after the checks, because rank(d) covers only the documents before d.
    if (d < num_docs && present[d]) ++rank;
  }
  EXPECT_EQ(idx.docs(0, idx.num_non_null()), docs);
  // Ascending selects with gaps share one cursor.
  SelectCursor cursor = idx.select_cursor();
  for (std::uint32_t r = 0; r < docs.size(); r += 37) ASSERT_EQ(cursor.select(r), docs[r]);
}

TEST(OptionalIndexTest, NoDocuments) {
  const auto bytes = serialize_optional({}, 0);
  // 0x80 is the VInt for zero, whose high bit marks the last byte; the two zeros are the block
  // count.
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x80, 0x00, 0x00}));
  const auto idx = open_optional(bytes);
  EXPECT_EQ(idx.num_blocks(), 0u);
  EXPECT_EQ(idx.num_non_null(), 0u);
  EXPECT_EQ(idx.rank(5), 0u);
  EXPECT_FALSE(idx.rank_if_present(70000).has_value());
  // Blocks are counted from the number of documents, rounded up, even when none has a value: 65536
  // fit one block and a single document more opens a second.
  EXPECT_EQ(open_optional(serialize_optional({}, 65536)).num_blocks(), 1u);
  EXPECT_EQ(open_optional(serialize_optional({}, 65537)).num_blocks(), 2u);
}

TEST(OptionalIndexTest, SparseDenseThresholdAndFullBlock) {
  struct Case {
    std::uint32_t count;
    BlockKind kind;
    std::size_t data_len;
  };
  // A sparse block spends 2 bytes per document and a dense one a fixed 1024 elements of 10 bytes.
  // 5119 documents take 10238 bytes as sparse; at 5120 both forms would need 10240, and dense is
  // chosen. A full block is no larger.
  for (const Case c : {Case{5119, BlockKind::Sparse, 10238}, Case{5120, BlockKind::Dense, 10240},
                       Case{65536, BlockKind::Dense, 10240}}) {
    std::vector<std::uint32_t> docs;
    // Spreads the documents evenly over the block: with 5120 of them the first are 0, 12 and 25.
    for (std::uint32_t i = 0; i < c.count; ++i) docs.push_back(static_cast<std::uint32_t>(std::uint64_t{i} * 65536 / c.count));
    const auto bytes = serialize_optional(docs, 65536);
    // VInt 65536 takes 3 bytes; one meta and the block count follow the data.
    ASSERT_EQ(bytes.size(), 3 + c.data_len + 4 + 2);
    // The meta's upper half holds the count minus one, which lets a full block of 65536 fit in 16
    // bits.
    EXPECT_EQ(read_u32(bytes, 3 + c.data_len) >> 16, c.count - 1);
    const auto idx = open_optional(bytes);
    EXPECT_EQ(idx.block(0).kind, c.kind);
    check_against_vector(idx, docs, 65536);
  }
}

TEST(OptionalIndexTest, DenseBlockCountsAndTrailingElements) {
  std::vector<std::uint32_t> docs;
  for (std::uint32_t d = 60000; d < 65536; ++d) docs.push_back(d);
  const auto bytes = serialize_optional(docs, 65536);
  // Document 60000 falls in element 937, as 937 * 64 is 59968. Elements 0 to 936 therefore have
  // neither a bit set nor any documents to count, and all ten of their bytes are zero.
  for (std::uint32_t e = 0; e <= 936; ++e) {
    const std::size_t at = 3 + 10 * e;
    ASSERT_EQ(std::vector<std::uint8_t>(bytes.begin() + at, bytes.begin() + at + 10), std::vector<std::uint8_t>(10, 0)) << e;
  }
  check_against_vector(open_optional(bytes), docs, 65536);

  // Documents 0..5119 fill elements 0..79: every later element holds bitmap 0 and the total count.
  std::vector<std::uint32_t> low;
  for (std::uint32_t d = 0; d < 5120; ++d) low.push_back(d);
  const auto dense = serialize_optional(low, 65536);
  for (std::uint32_t e : {80u, 500u, 1023u}) {
    std::uint64_t bitmap;
    std::uint16_t count;
    // An element is an 8-byte bitmap followed by a 2-byte running count; the 3 skips the VInt.
    std::memcpy(&bitmap, dense.data() + 3 + 10 * e, 8);
    std::memcpy(&count, dense.data() + 3 + 10 * e + 8, 2);
    EXPECT_EQ(bitmap, 0u);
    EXPECT_EQ(count, 5120);
  }
}

TEST(OptionalIndexTest, OnlyMiddleBlockPresent) {
  std::vector<std::uint32_t> docs{3 * 65536 + 5, 3 * 65536 + 9, 3 * 65536 + 65535};
  const std::uint32_t num_docs = 5 * 65536;
  const auto bytes = serialize_optional(docs, num_docs);
  // The last six bytes are the sole meta and the block count. The meta reads as count 3 minus one
  // in the upper half and block number 3 in the lower.
  EXPECT_EQ(read_u32(bytes, bytes.size() - 6), (2u << 16) | 3u);
  const auto idx = open_optional(bytes);
  ASSERT_EQ(idx.num_blocks(), 5u);
  // A block without a stored meta still exists after opening, with no values.
  EXPECT_EQ(idx.block(1).num_vals, 0u);
  // Block 4 is empty too, but its rank must carry on from the three documents of block 3.
  EXPECT_EQ(idx.rank(4 * 65536 + 10), 3u);
  check_against_vector(idx, docs, num_docs);
}

TEST(OptionalIndexTest, RandomDensitiesAgainstAVector) {
  std::mt19937 rng(11);
  const std::uint32_t num_docs = 4 * 65536 + 1234;
  // The switch to dense lies at 5120 of 65536, about 0.078, so these densities fall on both sides
  // of it and right beside it. The extra 1234 documents leave the last block partly filled.
  for (double density : {0.001, 0.05, 0.078, 0.5, 0.999}) {
    std::vector<std::uint32_t> docs;
    for (std::uint32_t d = 0; d < num_docs; ++d) {
      // Block 1 stays empty; block 2 uses a tenth of the density.
      const double p = (d >> 16) == 1 ? 0 : (d >> 16) == 2 ? density / 10 : density;
      if (std::uniform_real_distribution<double>(0, 1)(rng) < p) docs.push_back(d);
    }
    SCOPED_TRACE(density);
    check_against_vector(open_optional(serialize_optional(docs, num_docs)), docs, num_docs);
  }
}

TEST(OptionalIndexTest, CorruptBytesAreRefused) {
  // Three VInt bytes come first, then offsets 1 and 2 of block 0, offset 4464 of block 1, two
  // metas and the block count. The edits below rely on these positions.
  auto valid = serialize_optional({1, 2, 70000}, 80000);
  std::vector<std::vector<std::uint8_t>> cases;
  cases.push_back({});
  cases.push_back({0x80});
  cases.push_back({0x80, 0x05, 0x00});                           // five metas announced, none there
  auto short_data = valid;
  short_data.erase(short_data.begin() + 3);                         // a block's data cut short
  cases.push_back(short_data);
  auto swapped = valid;                                             // metas out of order
  std::swap_ranges(swapped.end() - 10, swapped.end() - 6, swapped.end() - 6);
  cases.push_back(swapped);
  auto unsorted = valid;                                            // sparse offsets not ascending
  // Swaps the low bytes of the first two offsets, turning 1, 2 into 2, 1.
  std::swap(unsorted[3], unsorted[5]);
  cases.push_back(unsorted);
  std::vector<std::uint32_t> many;
  for (std::uint32_t d = 0; d < 6000; ++d) many.push_back(d);
  auto bad_count = serialize_optional(many, 6000);
  // 6000 takes only two VInt bytes, so element 5 starts at byte 52 and this is the high byte of
  // its count, which changes by 256.
  bad_count[3 + 10 * 5 + 8] ^= 1;                                   // dense running count wrong
  cases.push_back(bad_count);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_FALSE(OptionalIndex::open(OwnedBytes(cases[i])).has_value()) << i;
}

// Column index with the start rows 0, 3, 5: document 0 owns rows 0-2, document 3 rows 3-4.
std::vector<std::uint8_t> multivalued_example() {
  std::vector<std::uint32_t> docs{0, 3};
  std::vector<std::uint32_t> starts{0, 3, 5};
  SpanIterable<std::uint32_t> d(docs), s(starts);
  std::vector<std::uint8_t> out;
  VecSink sink(out);
  // The 5 is the number of documents, of which only 0 and 3 have values. There is one start row
  // more than there are such documents, to close the last range.
  auto n = serialize_column_index(WritableColumnIndex{WritableColumnIndex::Multivalued{&d, 5, &s}}, sink);
  EXPECT_EQ(*n, out.size());
  return out;
}

TEST(ColumnIndexTest, MultivaluedLookupsAndSelectBatch) {
  const auto bytes = multivalued_example();
  EXPECT_EQ(bytes[0], 2);
  auto idx = ColumnIndex::open(OwnedBytes(bytes), 2);
  ASSERT_TRUE(idx.has_value()) << idx.error().message();
  EXPECT_EQ(idx->cardinality(), Cardinality::Multivalued);
  EXPECT_EQ(idx->row_range(0), (RowRange{0, 3}));
  // A document without values gets the range 0 to 0, not an empty range at its position.
  EXPECT_EQ(idx->row_range(1), (RowRange{0, 0}));
  EXPECT_EQ(idx->row_range(3), (RowRange{3, 5}));
  EXPECT_TRUE(idx->has_value(3));
  EXPECT_FALSE(idx->has_value(4));
  // A range of documents keeps its position even when empty: no document before 3 has rows past
  // row 3, so both ends are 3.
  EXPECT_EQ(idx->doc_range_to_row_range(1, 3), (RowRange{3, 3}));
  EXPECT_EQ(idx->doc_range_to_row_range(0, 5), (RowRange{0, 5}));
  std::vector<std::uint32_t> rows{0, 1, 2, 4};
  // Replaces row numbers by document numbers in place and drops repeats: rows 0, 1 and 2 all
  // belong to document 0, row 4 to document 3.
  idx->select_batch(rows, 0);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{0, 3}));
  rows = {4};
  // The second argument is the document to search from; row 4 belongs to document 3, which is not
  // before 1.
  idx->select_batch(rows, 1);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{3}));

  // Version 1: start rows indexed by document (0, 3, 3, 3, 5, 5 for five documents).
  std::vector<std::uint64_t> v1_starts{0, 3, 3, 3, 5, 5};
  // The cardinality byte is written by hand and followed directly by the start rows, with no list
  // of the documents that have values.
  std::vector<std::uint8_t> v1{2};
  VecSink sink(v1);
  SpanIterable<std::uint64_t> src(v1_starts);
  ASSERT_TRUE(write_u64_column_values(src, kRowIdCodecs, sink).has_value());
  auto old = ColumnIndex::open(OwnedBytes(v1), 1);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->row_range(3), (RowRange{3, 5}));
  // Document 7 lies beyond the five and reads as having no values.
  EXPECT_EQ(old->row_range(7), (RowRange{0, 0}));
  EXPECT_FALSE(old->has_value(2));
  rows = {0, 1, 2, 4};
  old->select_batch(rows, 0);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{0, 3}));
  rows = {0};
  // Row 0 belongs to document 0, which lies before the given start of 1, so the precondition is
  // broken and the call throws.
  EXPECT_THROW(old->select_batch(rows, 1), std::logic_error);
}

TEST(ColumnIndexTest, FullAndOptionalAndOpenErrors) {
  std::vector<std::uint8_t> full;
  VecSink sink(full);
  EXPECT_EQ(*serialize_column_index(WritableColumnIndex{WritableColumnIndex::Full{}}, sink), 1u);
  EXPECT_EQ(full, std::vector<std::uint8_t>{0});
  auto idx = ColumnIndex::open(OwnedBytes(full), 2);
  // A full index stores no document count; row and document number are the same, so 7 gets an
  // answer.
  EXPECT_EQ(idx->row_range(7), (RowRange{7, 8}));

  std::vector<std::uint32_t> docs{1, 4};
  SpanIterable<std::uint32_t> seq(docs);
  std::vector<std::uint8_t> opt;
  VecSink opt_sink(opt);
  ASSERT_TRUE(serialize_column_index(WritableColumnIndex{WritableColumnIndex::Optional{&seq, 10}}, opt_sink));
  auto o = ColumnIndex::open(OwnedBytes(opt), 2);
  EXPECT_EQ(o->row_range(4), (RowRange{1, 2}));
  EXPECT_EQ(o->row_range(3), (RowRange{0, 0}));
  // Only document 4 lies in 2 to 10; one present document precedes the range, which makes its row
  // 1.
  EXPECT_EQ(o->doc_range_to_row_range(2, 10), (RowRange{1, 2}));
  std::vector<std::uint32_t> rows{0, 1};
  o->select_batch(rows, 0);
  EXPECT_EQ(rows, docs);

  ColumnIndex empty(ColumnIndex::Empty{10});
  EXPECT_FALSE(empty.has_value(3));
  rows = {1, 2};
  // No row belongs to a document here, so the whole batch is dropped.
  empty.select_batch(rows, 0);
  EXPECT_TRUE(rows.empty());

  auto e = ColumnIndex::open(OwnedBytes(std::vector<std::uint8_t>{}), 2);
  EXPECT_EQ(e.error().message(), "Failed to deserialize column index. Empty buffer.");
  EXPECT_EQ(e.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(ColumnIndex::open(OwnedBytes(std::vector<std::uint8_t>{3}), 2).error().message(), "Invalid data");
  // Code 1 announces an optional index, but 0x00 lacks the high bit that ends a VInt, so the
  // reader runs out of bytes.
  EXPECT_EQ(ColumnIndex::open(OwnedBytes(std::vector<std::uint8_t>{1, 0x00}), 2).error().message(),
            "Reach end of buffer while reading VInt");
  auto multi = multivalued_example();
  multi.back() = 0x40;  // optional-part length past the bytes
  EXPECT_FALSE(ColumnIndex::open(OwnedBytes(multi), 2).has_value());
}

}  // namespace
}  // namespace quarrix::columnar
