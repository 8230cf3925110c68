// Random documents written with the segment writer and finished, then read back with the segment's
// readers and compared with what the documents say: terms, positions, fieldnorms, stored values,
// fast values and JSON paths.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "quarrix/bitpacker/block128.hpp"
#include "quarrix/columnar/reader/columnar_reader.hpp"
#include "quarrix/columnar/reader/typed_column.hpp"
#include "quarrix/common/vint.hpp"
#include "quarrix/src/directory/composite_file.hpp"
#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/fieldnorm/fieldnorm_reader.hpp"
#include "quarrix/src/fieldnorm/fieldnorm_table.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"
#include "quarrix/src/postings/inverted_index_reader.hpp"
#include "quarrix/src/store/store_reader.hpp"

namespace quarrix {
namespace {

// term -> doc -> positions (docs-only and frequency fields: one zero per occurrence)
using Postings = std::map<std::string, std::map<DocId, std::vector<std::uint32_t>>>;

// The numbers are field ids and must follow the order in which round_trip_schema adds its fields:
// documents are built and composite files opened with them directly.
constexpr std::uint32_t kBody = 0;
constexpr std::uint32_t kNumber = 1;
constexpr std::uint32_t kAttrs = 2;

// All three fields are stored, so a decoded document can be compared whole with its source. The
// value-returning helpers use EXPECT_ because a failed ASSERT_ returns void.
Schema round_trip_schema() {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  text.stored = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("body", text)));
  NumericOptions number;
  number.indexed = true;
  number.fast = true;
  number.stored = true;
  number.fieldnorms = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("n", number)));
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  json.fast = FastFieldTextOptions::is_enabled(true);
  json.stored = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_json("attrs", json)));
  return std::move(b).build();
}

// The positions of one term: VInt(full blocks), their widths, the packed blocks, then VInts.
std::vector<std::uint32_t> decode_positions(std::span<const std::uint8_t> bytes) {
  // Example: 300 deltas give two full blocks, so the bytes are the VInt 2, two width bytes, two
  // packed blocks of 128 values and 44 single VInts. The result is still deltas; read_postings
  // turns them into positions.
  std::vector<std::uint32_t> out;
  auto blocks = read_vint_u32(bytes);
  EXPECT_TRUE(blocks);
  std::size_t pos = blocks->second;
  const std::size_t widths_at = pos;
  // The widths sit together ahead of the packed data, so the cursor skips them all at once and the
  // loop goes back to them through widths_at.
  pos += blocks->first;
  for (std::uint32_t b = 0; b < blocks->first; ++b) {
    std::uint32_t values[128];
    auto used = bitpacker::unpack128(bytes.subspan(pos), bytes[widths_at + b], values);
    EXPECT_TRUE(used);
    pos += *used;
    out.insert(out.end(), values, values + 128);
  }
  // The tail carries no count: it runs to the end of the slice, so the caller must pass exactly
  // one term's range.
  while (pos < bytes.size()) {
    auto v = read_vint_u32(bytes.subspan(pos));
    EXPECT_TRUE(v);
    pos += v->second;
    out.push_back(v->first);
  }
  return out;
}

// Walks the whole dictionary and each term's postings block by block, building the same kind of
// map the test fills from the documents. Looking up only the expected terms would let extra terms
// in the segment go unnoticed.
Postings read_postings(const Segment& segment, std::uint32_t field, RecordOption option) {
  auto terms = CompositeFile::open(*segment.open_read(SegmentComponent::Terms));
  auto postings = CompositeFile::open(*segment.open_read(SegmentComponent::Postings));
  auto positions = CompositeFile::open(*segment.open_read(SegmentComponent::Positions));
  EXPECT_TRUE(terms && postings && positions);
  auto reader = InvertedIndexReader::open(**terms->open_read(field), **postings->open_read(field),
                                          **positions->open_read(field), option);
  EXPECT_TRUE(reader);
  Postings out;
  auto stream = (*reader)->terms().range(KeyBound::unbounded(), KeyBound::unbounded());
  while (*stream.advance()) {
    const std::string term(stream.key().begin(), stream.key().end());
    auto info = (*reader)->terms().term_info_from_ord(stream.term_ord());
    EXPECT_TRUE(info);
    auto block = (*reader)->read_block_postings(*info, option);
    EXPECT_TRUE(block);
    std::vector<std::uint32_t> deltas;
    // An empty range means the term has no positions, as with docs-only terms and the number terms
    // of the JSON field. deltas then stays empty and the loop below records a zero for each
    // occurrence.
    if (info->positions_range.len() > 0) {
      auto bytes = (*reader)->positions_file().read_bytes_slice(info->positions_range.start, info->positions_range.end);
      EXPECT_TRUE(bytes);
      deltas = decode_positions(bytes->as_slice());
    }
    // One cursor serves all documents of the term, because their deltas are stored back to back.
    // The position restarts at 0 in each document: positions 3, 7 in one and 2 in the next are
    // stored as 3, 4, 2.
    std::size_t next_delta = 0;
    while (!block->docs().empty()) {
      for (std::size_t i = 0; i < block->docs().size(); ++i) {
        auto& positions_of_doc = out[term][block->docs()[i]];
        const std::uint32_t tf = option == RecordOption::Basic ? 1 : block->freqs()[i];
        std::uint32_t position = 0;
        for (std::uint32_t k = 0; k < tf; ++k) {
          if (deltas.empty()) {
            positions_of_doc.push_back(0);
            continue;
          }
          // at() throws if the frequencies claim more positions than were stored; the check after
          // the loop catches the opposite, leftover deltas.
          position += deltas.at(next_delta++);
          positions_of_doc.push_back(position);
        }
      }
      EXPECT_TRUE(block->advance());
    }
    EXPECT_EQ(next_delta, deltas.size()) << term;
  }
  return out;
}

// Big-endian bytes make dictionary order equal numeric order: 39 becomes seven zero bytes and
// 0x27.
std::string be64(std::uint64_t v) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  return out;
}

TEST(SegmentRoundTrip, RandomDocumentsReadBackThroughTheReaders) {
  auto dir = ManagedDirectory::wrap(std::make_unique<RamDirectory>());
  ASSERT_TRUE(dir);
  IndexMeta meta;
  meta.schema = round_trip_schema();
  ASSERT_TRUE(save_new_index_meta(meta.schema, meta.index_settings, *dir));
  const Index index = Index::from_parts(std::move(*dir), meta, SegmentMetaInventory());
  const Segment segment = index.new_segment();
  auto writer = SegmentWriter::create_for_segment(8 << 20, segment);
  ASSERT_TRUE(writer);

  // A fixed seed with plain remainders gives the same documents on every platform: the standard
  // fixes the output of mt19937, but not that of the distribution classes.
  std::mt19937 rng(18);
  Postings body;
  Postings numbers;
  Postings attrs;  // dictionary key: path, 0x00, type code, value
  std::vector<std::uint8_t> body_norms;
  std::vector<std::uint8_t> number_norms;
  std::vector<DocumentFields> docs;
  std::vector<std::vector<std::uint64_t>> fast_numbers;
  std::vector<std::vector<std::uint64_t>> fast_json_k;
  const std::string nul(1, '\0');
  const DocId num_docs = 600;
  for (DocId doc = 0; doc < num_docs; ++doc) {
    DocumentFields d;
    // end is the position at which the document's next body text starts, and json_text_end the
    // same for path t. tokens and values are lengths for the fieldnorms, so gaps don't count in
    // them.
    std::uint32_t end = 0;
    std::uint32_t tokens = 0;
    std::uint32_t values = 0;
    std::uint32_t json_text_end = 0;
    fast_numbers.emplace_back();
    fast_json_k.emplace_back();
    const int n = static_cast<int>(rng() % 7);
    for (int k = 0; k < n; ++k) {
      const int kind = static_cast<int>(rng() % 4);
      if (kind == 0) {
        const std::uint64_t v = rng() % 40;
        d.emplace_back(kNumber, OwnedValue(v));
        numbers[be64(v)][doc].push_back(0);
        // The fast column keeps repeated values and their order, unlike the postings, where
        // repeats are cut to one occurrence below.
        fast_numbers.back().push_back(v);
        ++values;
      } else if (kind == 1) {
        // Text under "t" (positions run across the values of the path) and a number under "k".
        const std::string word = "j" + std::to_string(rng() % 5);
        const std::uint64_t v = rng() % 3;
        d.emplace_back(kAttrs, OwnedValue(OwnedObject{{"t", OwnedValue(word + " " + word)}, {"k", OwnedValue(v)}}));
        attrs["t" + nul + "s" + word][doc].push_back(json_text_end);
        attrs["t" + nul + "s" + word][doc].push_back(json_text_end + 1);
        // Two tokens and a gap of one: "j1 j1" followed by "j2 j2" puts j1 at 0 and 1, and j2 at 3
        // and 4.
        json_text_end += 3;
        // A small JSON number is indexed as a signed integer, with the sign bit flipped so that
        // negatives sort before positives: 2 becomes 0x80, six zero bytes and 0x02.
        attrs["k" + nul + "i" + be64(v ^ 0x8000000000000000ULL)][doc].push_back(0);
        fast_json_k.back().push_back(v);
      } else {
        // Long texts with a frequent word, so some terms have full blocks of documents and positions.
        std::string text;
        const int words = static_cast<int>(rng() % 60);
        for (int i = 0; i < words; ++i) {
          const std::string word = rng() % 3 == 0 ? "hot" : "w" + std::to_string(rng() % 50);
          text += (i ? " " : "") + word;
          body[word][doc].push_back(end + static_cast<std::uint32_t>(i));
        }
        // The gap is added even for an empty text: "hot w3", "" and "w3" start at 0, 3 and 4, so
        // the last word is at 4.
        end += static_cast<std::uint32_t>(words) + 1;
        tokens += static_cast<std::uint32_t>(words);
        d.emplace_back(kBody, OwnedValue(text));
      }
    }
    // One occurrence per (doc, term) for docs-only terms.
    for (auto& [term, by_doc] : numbers) {
      if (auto it = by_doc.find(doc); it != by_doc.end()) it->second.resize(1);
    }
    for (auto& [term, by_doc] : attrs) {
      // Both paths are one letter long, so the type code is at index 2. Text terms keep their
      // positions. Using find avoids creating entries for terms this document lacks.
      if (auto it = by_doc.find(doc); it != by_doc.end() && term[2] != 's') it->second.resize(1);
    }
    body_norms.push_back(fieldnorm_id_of_length(tokens));
    number_norms.push_back(fieldnorm_id_of_length(values));
    ASSERT_TRUE((*writer)->add_document(doc, d));
    docs.push_back(std::move(d));
  }
  ASSERT_TRUE(finish_segment(**writer));

  EXPECT_EQ(read_postings(segment, kBody, RecordOption::WithFreqsAndPositions), body);
  EXPECT_EQ(read_postings(segment, kNumber, RecordOption::Basic), numbers);
  EXPECT_EQ(read_postings(segment, kAttrs, RecordOption::WithFreqsAndPositions), attrs);
  // Guards the test data: without a term in more than 128 documents, reading full blocks would go
  // untested.
  ASSERT_GT(body["hot"].size(), 128u);

  auto fieldnorms = CompositeFile::open(*segment.open_read(SegmentComponent::FieldNorms));
  ASSERT_TRUE(fieldnorms);
  const FieldNormReader read_body_norms(*(**fieldnorms->open_read(kBody)).read_bytes());
  const FieldNormReader read_number_norms(*(**fieldnorms->open_read(kNumber)).read_bytes());
  // The JSON field gets no fieldnorms, even with the flag set in its indexing options.
  EXPECT_FALSE(*fieldnorms->open_read(kAttrs));
  for (DocId doc = 0; doc < num_docs; ++doc) {
    ASSERT_EQ(read_body_norms.fieldnorm_id(doc), body_norms[doc]) << doc;
    ASSERT_EQ(read_number_norms.fieldnorm_id(doc), number_norms[doc]) << doc;
  }

  auto store = StoreReader::open(*segment.open_read(SegmentComponent::Store), 1);
  ASSERT_TRUE(store);
  for (DocId doc = 0; doc < num_docs; ++doc) {
    auto bytes = store->get_document_bytes(doc);
    ASSERT_TRUE(bytes);
    auto decoded = decode_document(bytes->as_slice(), store->doc_store_version());
    ASSERT_TRUE(decoded);
    ASSERT_EQ(*decoded, docs[doc]) << doc;
  }

  auto columnar = columnar::ColumnarReader::open(*segment.open_read(SegmentComponent::FastFields));
  ASSERT_TRUE(columnar);
  // Reads a column into one row per document, the shape of the expected vectors. Exactly one
  // column may carry the name, so values of a path split over several types fail here.
  const auto column_values = [&](const std::string& name) {
    auto handles = (*columnar)->read_columns(name);
    EXPECT_TRUE(handles);
    EXPECT_EQ(handles->size(), 1u) << name;
    auto column = columnar::TypedColumn::open(handles->at(0));
    EXPECT_TRUE(column);
    // A JSON path's number column takes the narrowest type that holds its values.
    const auto* u64s = column->get_if<columnar::Column<std::uint64_t>>();
    const auto* i64s = column->get_if<columnar::Column<std::int64_t>>();
    EXPECT_TRUE(u64s != nullptr || i64s != nullptr) << name;
    std::vector<std::vector<std::uint64_t>> out;
    for (DocId doc = 0; doc < num_docs; ++doc) {
      if (u64s != nullptr) {
        out.push_back(u64s->values_for_doc(doc));
      } else {
        const auto signed_values = i64s->values_for_doc(doc);
        out.emplace_back(signed_values.begin(), signed_values.end());
      }
    }
    return out;
  };
  EXPECT_EQ(column_values("n"), fast_numbers);
  // Byte 0x01 separates the field name from the path. The escape ends at k only because k is no
  // hex digit; a path starting with a to f would be swallowed by it.
  EXPECT_EQ(column_values("attrs\x01k"), fast_json_k);
}

}  // namespace
}  // namespace quarrix
