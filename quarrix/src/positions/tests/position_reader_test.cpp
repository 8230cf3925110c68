/*
 * Tests reading positions back, from single encoded terms up to a whole segment. The first tests
 * encode delta lists with PositionsBlockWriter and check reads that jump forward and back, the
 * summing of deltas into positions, and the refusal of damaged or overlong input. The last one
 * indexes random texts, then walks the postings of each word and compares the positions read with
 * the word places noted while the texts were made.
 */
#include "quarrix/src/positions/position_reader.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "quarrix/common/vint.hpp"
#include "quarrix/src/directory/composite_file.hpp"
#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"
#include "quarrix/src/postings/field_postings_serializer.hpp"
#include "quarrix/src/postings/inverted_index_reader.hpp"
#include "quarrix/src/tokenizer/whitespace_tokenizer.hpp"

namespace quarrix {
namespace {

std::vector<std::uint8_t> encode(const std::vector<std::uint32_t>& values) {
  PositionsBlockWriter writer;
  writer.write(values);
  std::vector<std::uint8_t> out;
  writer.close_term(out);
  return out;
}

std::vector<std::uint32_t> read(PositionReader& reader, std::uint64_t start, std::size_t n) {
  std::vector<std::uint32_t> out(n);
  EXPECT_TRUE(reader.read(start, out)) << "start " << start;
  return out;
}

std::vector<std::uint32_t> slice(const std::vector<std::uint32_t>& v, std::size_t from, std::size_t n) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

TEST(PositionReader, ReadsAcrossBlocksAndTailInAnyOrder) {
  // 300 values: two packed blocks (the second of width 0) and a tail of 44 VInts, some of two bytes.
  std::vector<std::uint32_t> values(300);
  // The largest value here is 127 * 7 = 889, which needs 10 bits. Entries 128 to 255 stay zero and
  // form the block of width 0.
  for (std::size_t i = 0; i < 128; ++i) values[i] = static_cast<std::uint32_t>(i * 7 % 1000);
  for (std::size_t i = 256; i < 300; ++i) values[i] = static_cast<std::uint32_t>(i * 3);
  const auto bytes = encode(values);
  // The block count is a VInt whose last byte carries 0x80; the width bytes follow it directly, so
  // bytes[1] and bytes[2] belong to the two blocks.
  ASSERT_EQ(bytes[0], 0x82);  // two blocks
  ASSERT_EQ(bytes[2], 0);     // the second is all zero: no bytes
  auto reader = PositionReader::open(OwnedBytes(bytes));
  ASSERT_TRUE(reader);

  struct Case {
    std::uint64_t start;
    std::size_t n;
  };
  // Forward reads, one straddling block 1 and the tail, then reads that go back and restart.
  for (const Case c : {Case{0, 3}, Case{3, 125}, Case{126, 4}, Case{250, 10}, Case{299, 1}, Case{5, 300 - 5},
                       Case{128, 128}, Case{0, 300}, Case{260, 0}}) {
    // The order of the cases matters, as the reader keeps its state. Reading 250+10 takes six
    // values from block 1 and four from the tail. By then block 0 is dropped, so 5+295 restarts;
    // 128+128 goes back without a restart, because that long read left the front at 0.
    EXPECT_EQ(read(*reader, c.start, c.n), slice(values, c.start, c.n)) << c.start << "+" << c.n;
  }
  // A fresh reader agrees with one that has moved about.
  auto fresh = PositionReader::open(OwnedBytes(bytes));
  EXPECT_EQ(read(*fresh, 250, 10), read(*reader, 250, 10));
}

TEST(PositionReader, TailOnlyAndTwoByteValues) {
  const auto bytes = encode({300, 1, 2});
  // 0x80 says there are no packed blocks. 300 = 2 * 128 + 44 is written low seven bits first, as
  // 0x2C and then 2 with the end bit, 0x82.
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x80, 0x2C, 0x82, 0x81, 0x82}));
  auto reader = PositionReader::open(OwnedBytes(bytes));
  ASSERT_TRUE(reader);
  EXPECT_EQ(read(*reader, 1, 2), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(read(*reader, 0, 3), (std::vector<std::uint32_t>{300, 1, 2}));
}

TEST(PositionReader, ReadPositionsSumsDeltasFromTheShift) {
  // Three documents: tf 2 (deltas 1, 1), tf 3 (deltas 3, 4, 1 = positions 3, 7, 8), tf 0.
  auto reader = PositionReader::open(OwnedBytes(encode({1, 1, 3, 4, 1})));
  ASSERT_TRUE(reader);
  // The 99 already there must survive, since positions are appended.
  std::vector<std::uint32_t> out{99};
  const std::vector<std::uint32_t> freqs{2, 3};
  // The current document is the second, so reading starts at delta 2 and sums from the shift: 2 +
  // 3 = 5, 5 + 4 = 9, 9 + 1 = 10.
  ASSERT_TRUE(read_positions(&*reader, 0, freqs, 2, out));
  EXPECT_EQ(out, (std::vector<std::uint32_t>{99, 5, 9, 10}));
  const std::vector<std::uint32_t> with_empty{2, 3, 0};
  // A current document with frequency 0 succeeds and adds nothing, and neither does a missing
  // reader below.
  ASSERT_TRUE(read_positions(&*reader, 0, with_empty, 0, out));
  EXPECT_EQ(out.size(), 4u);
  ASSERT_TRUE(read_positions(nullptr, 0, freqs, 0, out));
  EXPECT_EQ(out.size(), 4u);
}

TEST(PositionReader, DamagedBytesAreErrorsNotReads) {
  // The value 5 needs 3 bits, so the bytes are one count, one width, 48 packed and 72 single-byte
  // VInts.
  const auto good = encode(std::vector<std::uint32_t>(200, 5));  // one block of width 3, 72 tail values
  ASSERT_EQ(good[1], 3);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool opens;
  };
  std::vector<std::uint8_t> truncated_tail = good;
  truncated_tail.back() = 0x05;  // the last VInt loses its end mark
  std::vector<std::uint8_t> wide = good;
  wide[1] = 33;
  // Opening catches damage to the count, the widths and the packed size: 0x85 claims five blocks
  // with two bytes left, and 40 bytes leave 38 where the block needs 48. It does not decode the
  // tail, so the cut-off VInt only shows when read.
  const std::vector<Case> cases{
      {"empty", {}, false},
      {"count without end", {0x01}, false},
      {"count beyond the bytes", {0x85, 1, 2}, false},
      {"width above 32", wide, false},
      {"block beyond the bytes", {good.begin(), good.begin() + 40}, false},
      {"tail cut off", truncated_tail, true},
  };
  for (const auto& c : cases) {
    auto reader = PositionReader::open(OwnedBytes(c.bytes));
    ASSERT_EQ(reader.has_value(), c.opens) << c.name;
    if (!reader) continue;
    std::vector<std::uint32_t> out(72);
    // Index 128 is the first tail value, so this read covers the whole tail and must reach its
    // damaged last byte.
    EXPECT_FALSE(reader->read(128, out)) << c.name;
  }
  EXPECT_EQ(PositionReader::open(OwnedBytes(std::vector<std::uint8_t>{0x01})).error().message(),
            "Reach end of buffer while reading VInt");
  // Reading past the last value is refused, also far beyond the tail.
  auto reader = PositionReader::open(OwnedBytes(good));
  std::vector<std::uint32_t> out(2);
  // Index 199 is the last value. It sits at slot 71 of a tail of 72, so asking for two values
  // needs a 73rd.
  EXPECT_FALSE(reader->read(199, out));
  EXPECT_FALSE(reader->read(5000, out));
  // The read at 5000 moved the front to 4992, so 198 lies below it and the reader starts over from
  // its saved views.
  EXPECT_TRUE(reader->read(198, out));  // and it recovers by restarting
}

// Positions of every term and document of a segment written by the segment writer come back as
// the tokens' places in the text, through the postings cursor's block offsets.
TEST(PositionReader, SegmentWrittenByTheWriter) {
  auto dir = ManagedDirectory::wrap(std::make_unique<RamDirectory>());
  ASSERT_TRUE(dir);
  IndexMeta meta;
  ASSERT_TRUE(save_new_index_meta(meta.schema, meta.index_settings, *dir));
  Index index = Index::from_parts(std::move(*dir), meta, SegmentMetaInventory());
  Segment segment = index.new_segment();
  TokenizerManager tokenizers;
  tokenizers.register_tokenizer("ws", TextAnalyzer(std::make_unique<WhitespaceTokenizer>()));
  SchemaBuilder b;
  TextOptions text;
  // The tokenizer name must be the one registered above.
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "ws"};
  ASSERT_TRUE(b.add_field(*FieldEntry::new_text("body", text)));
  auto store = std::make_unique<StoreWriter>(std::move(*segment.open_write(SegmentComponent::Store)),
                                             Compressor::None, 1024, false);
  auto writer = SegmentWriter::create(std::move(b).build(), tokenizers, std::move(store));
  ASSERT_TRUE(writer);

  std::mt19937 rng(7);
  std::map<std::string, std::map<DocId, std::vector<std::uint32_t>>> expected;
  const DocId num_docs = 900;
  for (DocId doc = 0; doc < num_docs; ++doc) {
    std::string body;
    // "a" is frequent (full blocks with long position runs), the others sparse.
    const int words = static_cast<int>(rng() % 12);
    for (int i = 0; i < words; ++i) {
      const std::string w = rng() % 3 ? "a" : "w" + std::to_string(rng() % 40);
      body += (i ? " " : "") + w;
      // Words are joined by single spaces, so the loop index is the token position. The inner map
      // is ordered by document, the order in which the postings are walked below.
      expected[w][doc].push_back(static_cast<std::uint32_t>(i));
    }
    ASSERT_TRUE((*writer)->add_document(doc, {{0, OwnedValue(body)}}));
  }
  // The segment has to be finished before its term, postings and position files can be opened.
  ASSERT_TRUE(finish_segment(**writer, segment));

  auto terms = CompositeFile::open(*segment.open_read(SegmentComponent::Terms));
  auto postings = CompositeFile::open(*segment.open_read(SegmentComponent::Postings));
  auto positions = CompositeFile::open(*segment.open_read(SegmentComponent::Positions));
  ASSERT_TRUE(terms && postings && positions);
  auto inverted = InvertedIndexReader::open(**terms->open_read(0), **postings->open_read(0),
                                            **positions->open_read(0), RecordOption::WithFreqsAndPositions);
  ASSERT_TRUE(inverted);
  for (const auto& [word, docs] : expected) {
    auto info = (*inverted)->terms().get(std::span(reinterpret_cast<const std::uint8_t*>(word.data()), word.size()));
    ASSERT_TRUE(info && info->has_value()) << word;
    auto block = (*inverted)->read_block_postings(**info, RecordOption::WithFreqsAndPositions);
    ASSERT_TRUE(block);
    // PositionReader expects exactly one term's bytes, so the range from the term's info cuts them
    // out of the field's shared position data.
    auto bytes = (*inverted)->positions_file().read_bytes_slice((*info)->positions_range.start,
                                                                (*info)->positions_range.end);
    ASSERT_TRUE(bytes);
    auto reader = PositionReader::open(*bytes);
    ASSERT_TRUE(reader);
    auto want = docs.begin();
    while (!block->docs().empty()) {
      for (std::size_t slot = 0; slot < block->docs().size(); ++slot, ++want) {
        ASSERT_NE(want, docs.end());
        ASSERT_EQ(block->docs()[slot], want->first);
        std::vector<std::uint32_t> got;
        // The offset gives the index of the block's first delta, and the frequencies run up to and
        // including this slot, so the reader can find where the document's deltas start. One
        // reader serves the whole term, as the documents come in order.
        ASSERT_TRUE(read_positions(&*reader, block->skip_reader().position_offset(),
                                   block->freqs().subspan(0, slot + 1), 10, got));
        std::vector<std::uint32_t> shifted = want->second;
        // The same shift of 10 as passed to read_positions.
        for (auto& p : shifted) p += 10;
        ASSERT_EQ(got, shifted) << word << " doc " << want->first;
      }
      ASSERT_TRUE(block->advance());
    }
    // Catches postings that end before every expected document was seen.
    EXPECT_EQ(want, docs.end());
  }
}

}  // namespace
}  // namespace quarrix
