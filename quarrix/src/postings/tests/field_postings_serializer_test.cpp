/*
 * Runs random documents through the in-memory postings writer and the serializer into a RAM
 * directory, then opens the three composite files again and compares what the readers return with
 * a plain map filled along the way. The path is index_random, which writes the files and returns
 * the map, then InvertedIndexReader for terms and postings, and decode_positions for the raw
 * position bytes. A second test drives the field serializer by hand to pin the term order rule and
 * the bytes of a term without positions. Fields are closed before the next one opens, and the
 * serializer is closed before the files are read.
 */
#include "quarrix/src/postings/field_postings_serializer.hpp"

#include <gtest/gtest.h>

#include "quarrix/src/postings/postings_writer_factory.hpp"

#include <map>
#include <random>
#include <string>
#include <vector>

#include "quarrix/bitpacker/block128.hpp"
#include "quarrix/common/vint.hpp"
#include "quarrix/src/directory/composite_file.hpp"
#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/postings/inverted_index_reader.hpp"
#include "quarrix/src/postings/postings_writer.hpp"

namespace quarrix {
namespace {

using B = std::vector<std::uint8_t>;
using Truth = std::map<std::string, std::map<DocId, std::vector<std::uint32_t>>>;  // term -> doc -> positions

B bytes_of(const std::string& s) { return B(s.begin(), s.end()); }

// Decodes one term's positions: VInt(block count), the widths, the packed blocks, the VInt tail.
std::vector<std::uint32_t> decode_positions(std::span<const std::uint8_t> bytes, std::size_t count) {
  // The tail carries no length of its own, so the caller has to pass the number of values as
  // `count`.
  auto blocks = vint_read_u64(bytes);
  EXPECT_TRUE(blocks);
  // The widths stand together ahead of the packed data, one byte per block, so they are taken out
  // before the first block is unpacked.
  std::vector<std::uint8_t> widths(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*blocks));
  bytes = bytes.subspan(*blocks);
  std::vector<std::uint32_t> out;
  for (std::uint8_t w : widths) {
    std::uint32_t block[128];
    // unpack128 returns the bytes it consumed, which is the only way to find where the next block
    // starts.
    auto used = bitpacker::unpack128(bytes, w, block);
    EXPECT_TRUE(used);
    out.insert(out.end(), block, block + 128);
    bytes = bytes.subspan(*used);
  }
  // What the blocks did not supply comes from the tail: with 300 values and two blocks, 256 are
  // unpacked and 44 are read as VInts. A count of exactly 128 with one block reads no tail.
  while (out.size() < count) {
    auto v = vint_read_u64(bytes);
    EXPECT_TRUE(v);
    out.push_back(static_cast<std::uint32_t>(*v));
  }
  // Leftover bytes would mean that the term's range is too long or that the count and the data
  // disagree.
  EXPECT_TRUE(bytes.empty());
  return out;
}

struct Written {
  RamDirectory dir;
  std::uint64_t total_tokens = 0;
};

// Indexes random documents into field 1 through the in-memory postings, serializes them, and
// returns the truth.
Truth index_random(RecordOption option, Written& out, std::uint32_t seed, DocId docs) {
  IndexingArenas arenas;
  auto writer = make_postings_writer(option, false);
  std::mt19937 rng(seed);
  Truth truth;
  // Document ids rise by 1 or 2, so both dense and gapped runs occur. A document may draw zero
  // tokens and then has no entry in the truth.
  for (DocId doc = 0; doc < docs; doc += 1 + rng() % 2) {
    std::vector<std::pair<std::string, std::size_t>> tokens;
    const std::size_t n = rng() % 10;
    B key = {0, 0, 0, 1};
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned r = rng() % 100;
      // "a" repeats within documents (position blocks), "b".."d" span many documents (postings blocks).
      std::string text = r < 30 ? "a" : r < 60 ? std::string(1, static_cast<char>('b' + r % 3)) : "t" + std::to_string(rng() % 300);
      // The token index can serve as the position because every document has a single value and a
      // fresh cursor, so its positions start at 0.
      truth[text][doc].push_back(static_cast<std::uint32_t>(i));
      tokens.emplace_back(text, i);
    }
    struct Stream final : TokenStream {
      std::vector<std::pair<std::string, std::size_t>> t;
      std::size_t next = 0;
      Token tok;
      bool advance() override {
        if (next == t.size()) return false;
        tok.text = t[next].first;
        tok.position = t[next].second;
        ++next;
        return true;
      }
      const Token& token() const override { return tok; }
      Token& token_mut() override { return tok; }
    } stream;
    stream.t = tokens;
    IndexingCursor cursor;
    EXPECT_TRUE(writer->index_text(doc, stream, key, arenas, cursor));
  }
  out.total_tokens = writer->total_tokens();
  // The writers are passed in the order terms, postings, positions; the test opens the files under
  // the same three names.
  InvertedIndexSerializer serializer(std::move(*out.dir.open_write("t")), std::move(*out.dir.open_write("p")),
                                     std::move(*out.dir.open_write("pos")));
  // Field 0 is an empty field written ahead, so that field 1's sections do not start at 0.
  auto empty = serializer.open_field(0, option, 0);
  EXPECT_TRUE(empty);
  EXPECT_TRUE((*empty)->close_field());
  auto field = serializer.open_field(1, option, out.total_tokens);
  EXPECT_TRUE(field);
  // Only entries under field 1 are picked from the shared arenas. The empty argument is the list
  // of JSON paths, which a plain text field does not need.
  EXPECT_TRUE(writer->serialize(field_term_entries(arenas, 1, false), {}, arenas, **field));
  EXPECT_TRUE((*field)->close_field());
  EXPECT_TRUE(serializer.close());
  return truth;
}

TEST(FieldPostingsSerializer, InMemoryPostingsReadBackThroughTheReaders) {
  // The larger field's terms reach the files in several pieces before the field closes.
  for (const auto& [option, docs] : {std::pair{RecordOption::Basic, DocId{2000}}, std::pair{RecordOption::WithFreqs, DocId{2000}},
                                     std::pair{RecordOption::WithFreqsAndPositions, DocId{2000}},
                                     std::pair{RecordOption::WithFreqsAndPositions, DocId{150000}}}) {
    SCOPED_TRACE(docs);
    Written w;
    const Truth truth = index_random(option, w, 3 + static_cast<std::uint32_t>(option), docs);
    auto terms = CompositeFile::open(*w.dir.open_read("t"));
    auto postings = CompositeFile::open(*w.dir.open_read("p"));
    auto positions = CompositeFile::open(*w.dir.open_read("pos"));
    ASSERT_TRUE(terms && postings && positions);
    auto pos_section = **positions->open_read(1);
    // Makes sure the big case is really big: its positions must exceed 131072 bytes, otherwise it
    // would cover no more than the small ones.
    if (docs > 2000) {
      EXPECT_GT(pos_section.len(), 128u * 1024);
    }
    if (!has_positions(option)) {
      EXPECT_EQ(pos_section.len(), 0u);  // the section exists but holds nothing
    }
    auto reader = InvertedIndexReader::open(**terms->open_read(1), **postings->open_read(1), pos_section, option);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ((*reader)->total_num_tokens(), w.total_tokens);
    ASSERT_EQ((*reader)->terms().num_terms(), truth.size());
    // Field 0 was closed without terms and must still open as a valid field with an empty
    // dictionary.
    auto empty_field = InvertedIndexReader::open(**terms->open_read(0), **postings->open_read(0),
                                                 **positions->open_read(0), option);
    ASSERT_TRUE(empty_field);
    EXPECT_EQ((*empty_field)->terms().num_terms(), 0u);

    // Position ranges in the term infos count from the start of this field's section, so the
    // section is read once and sliced per term.
    const OwnedBytes all_positions = *pos_section.read_bytes();
    bool saw_full_block = false;
    // Inside this loop `docs` is the term's map from document to positions and hides the document
    // count of the case.
    for (const auto& [term, docs] : truth) {
      auto info = (*reader)->terms().get(bytes_of(term));
      // Two checks in one: the lookup succeeded, and it found the term.
      ASSERT_TRUE(info && *info) << term;
      EXPECT_EQ((*info)->doc_freq, docs.size());
      saw_full_block |= docs.size() >= 128;
      auto block = (*reader)->read_block_postings(**info, option);
      ASSERT_TRUE(block);
      std::vector<DocId> got_docs;
      std::vector<std::uint32_t> got_freqs;
      // Blocks are copied out before advance() moves the cursor to the next one; an empty block
      // marks the end.
      while (!block->docs().empty()) {
        got_docs.insert(got_docs.end(), block->docs().begin(), block->docs().end());
        got_freqs.insert(got_freqs.end(), block->freqs().begin(), block->freqs().end());
        ASSERT_TRUE(block->advance());
      }
      std::vector<DocId> want_docs;
      std::vector<std::uint32_t> want_freqs;
      std::vector<std::uint32_t> want_deltas;
      for (const auto& [doc, pos] : docs) {
        want_docs.push_back(doc);
        want_freqs.push_back(static_cast<std::uint32_t>(pos.size()));
        // Differences start again from 0 in each document, so positions 0, 2, 3 become 0, 2, 1 and
        // the first value is the absolute position.
        std::uint32_t prev = 0;
        for (auto p : pos) {
          want_deltas.push_back(p - prev);
          prev = p;
        }
      }
      ASSERT_EQ(got_docs, want_docs) << term;
      // A Basic field stores no frequencies, so there is nothing to compare with the true counts.
      if (option != RecordOption::Basic) {
        ASSERT_EQ(got_freqs, want_freqs) << term;
      }
      if (has_positions(option)) {
        const auto range = (*info)->positions_range;
        const auto slice = all_positions.as_slice().subspan(range.start, range.len());
        ASSERT_EQ(decode_positions(slice, want_deltas.size()), want_deltas) << term;
      } else {
        EXPECT_EQ((*info)->positions_range.len(), 0u);
      }
    }
    // Guards the test data: without a term in at least 128 documents, only VInt tails would have
    // been read back.
    EXPECT_TRUE(saw_full_block);
  }
}

TEST(FieldPostingsSerializer, TermOrderAndEmptyPositions) {
  RamDirectory dir;
  InvertedIndexSerializer serializer(std::move(*dir.open_write("t")), std::move(*dir.open_write("p")),
                                     std::move(*dir.open_write("pos")));
  auto field = serializer.open_field(4, RecordOption::WithFreqsAndPositions, 3);
  ASSERT_TRUE(field);
  FieldPostingsSerializer& f = **field;
  ASSERT_TRUE(f.new_term(bytes_of("b"), 1, true));
  ASSERT_TRUE(f.write_doc(2, 0, {}));  // no positions: the term still writes VInt(0)
  ASSERT_TRUE(f.close_term());
  // Terms must rise strictly. After "b", a second "b" is reported as a duplicate and "a" as out of
  // order, each with its own message.
  for (const char* not_above : {"b", "a"}) {
    auto refused = f.new_term(bytes_of(not_above), 1, true);
    ASSERT_FALSE(refused);
    ASSERT_NE(refused.error().io_error(), nullptr);
    EXPECT_NE(refused.error().text().find(std::string(not_above) == "b" ? "duplicate key" : "key out of order"),
              std::string::npos)
        << refused.error().text();
  }
  // The two refusals leave the field usable: it still closes and the file can be read.
  ASSERT_TRUE(f.close_field());
  ASSERT_TRUE(serializer.close());
  auto positions = CompositeFile::open(*dir.open_read("pos"));
  ASSERT_TRUE(positions);
  auto bytes = (**positions->open_read(4)).read_bytes();
  // One byte for the whole section: VInt(0) with the stop bit set, from the accepted term. The
  // refused terms added nothing.
  EXPECT_EQ(B(bytes->as_slice().begin(), bytes->as_slice().end()), B{0x80});
}

}  // namespace
}  // namespace quarrix
