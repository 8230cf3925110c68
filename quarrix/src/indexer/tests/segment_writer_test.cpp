/*
 * Feeds documents to a SegmentWriter and compares what it holds in memory, and its store, with
 * expected values. Fixture builds the writer over a store file in a RamDirectory, and its postings
 * method serializes one field into CollectingSink, which rebuilds a map from term to document to
 * positions. One test uses hand-written documents, one of them refused; the other checks 400
 * random documents against maps built alongside. Fieldnorms are filled up to max_doc before they
 * are read, and the store is closed before its file is opened.
 */
#include "quarrix/src/indexer/segment_writer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/fieldnorm/fieldnorm_table.hpp"
#include "quarrix/src/store/store_reader.hpp"
#include "quarrix/src/tokenizer/whitespace_tokenizer.hpp"

namespace quarrix {
namespace {

using Postings = std::map<std::string, std::map<DocId, std::vector<std::uint32_t>>>;  // term -> doc -> positions

// write_doc relies on an earlier new_term to have set current, as it isn't told the term itself.
class CollectingSink final : public TermPostingsSink {
 public:
  Status new_term(std::span<const std::uint8_t> term, std::uint32_t, bool) override {
    current = std::string(term.begin(), term.end());
    // Creates the entry even if no document follows, so a term without postings shows up as a
    // mismatch.
    out[current];
    return {};
  }
  Status write_doc(DocId doc, std::uint32_t, std::span<const std::uint32_t> deltas) override {
    // The document is entered even without deltas, which is why docs-only terms compare with an
    // empty position list in these tests.
    auto& positions = out[current][doc];
    std::uint32_t at = 0;
    // Deltas are summed afresh for each document: 3, 4 become positions 3 and 7.
    for (auto d : deltas) positions.push_back(at += d);
    return {};
  }
  Status close_term() override { return {}; }
  std::string current;
  Postings out;
};

// 0 text (positions, stored), 1 u64 indexed with fieldnorms, 2 i64 indexed, 3 u64 plain (stored),
// 4 facet, 5 text raw-like without fieldnorms.
Schema test_schema() {
  SchemaBuilder b;
  TextOptions text;
  // The name "ws" must match the one Fixture registers, or the writer can't find an analyzer for
  // the field.
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "ws"};
  text.stored = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("body", text)));
  NumericOptions indexed;
  indexed.indexed = true;
  indexed.fieldnorms = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("n", indexed)));
  NumericOptions i64;
  i64.indexed = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_i64("i", i64)));
  NumericOptions plain;
  plain.stored = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("plain", plain)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_facet("f", FacetOptions{})));
  TextOptions nonorms;
  nonorms.indexing = TextFieldIndexing{RecordOption::Basic, false, "ws"};
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("tag", nonorms)));
  return std::move(b).build();
}

// dir is declared before writer and so destroyed after it, since the writer's store writes to a
// file opened in dir.
struct Fixture {
  RamDirectory dir;
  std::unique_ptr<SegmentWriter> writer;
  Fixture() {
    TokenizerManager tokenizers;
    tokenizers.register_tokenizer("ws", TextAnalyzer(std::make_unique<WhitespaceTokenizer>()));
    auto store = std::make_unique<StoreWriter>(std::move(*dir.open_write("s.store")), Compressor::None, 512, false);
    auto created = SegmentWriter::create(test_schema(), tokenizers, std::move(store));
    EXPECT_TRUE(created);
    writer = std::move(*created);
  }
  Postings postings(std::uint32_t field) {
    CollectingSink sink;
    auto& arenas = writer->arenas();
    EXPECT_TRUE(writer->postings_writer(field).serialize(field_term_entries(arenas, field, false), {}, arenas, sink));
    return sink.out;
  }
};

OwnedValue str(const std::string& s) { return OwnedValue(s); }

TEST(SegmentWriter, AddingDocuments) {
  Fixture f;
  SegmentWriter& w = *f.writer;
  // The first argument is an opstamp, not a document id. Ids count up from 0, so opstamp 10 is
  // document 0 and opstamp 11 is document 1 in the postings below.
  ASSERT_TRUE(w.add_document(10, {}));
  ASSERT_TRUE(w.add_document(11, {{0, str("a b")}, {2, OwnedValue(std::int64_t{-1})}, {0, str("c")},
                                  {0, OwnedValue(std::uint64_t{4})},  // not text: skipped
                                  {3, str("any kind is fine here")}, {2, OwnedValue(std::int64_t{0})},
                                  {4, OwnedValue(Facet::from_encoded(std::string("x\0y", 3)))}}));
  auto refused = w.add_document(12, {{1, str("nope")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), QuarrixErrorKind::SchemaError);
  EXPECT_EQ(refused.error().message(), "Expected a U64 for field \"n\"");
  // The refused document doesn't raise max_doc, but its opstamp has already been recorded.
  EXPECT_EQ(w.max_doc(), 2u);
  EXPECT_EQ(w.doc_opstamps(), (std::vector<std::uint64_t>{10, 11, 12}));

  // "a b" takes positions 0 and 1 and the gap takes 2, so c in the next text is at 3. The
  // fieldnorm below is 3 because it counts tokens, not gaps.
  EXPECT_EQ(f.postings(0), (Postings{{"a", {{1, {0}}}}, {"b", {{1, {1}}}}, {"c", {{1, {3}}}}}));
  // Signed values are written big-endian with the sign bit flipped, so -1 sorts just before 0. The
  // explicit length 8 is needed because the key for 0 contains zero bytes.
  EXPECT_EQ(f.postings(2), (Postings{{std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8), {{1, {}}}},
                                     {std::string("\x80\0\0\0\0\0\0\0", 8), {{1, {}}}}}));
  // The root, each prefix ending at a separator, and the whole path (docs only).
  EXPECT_EQ(f.postings(4), (Postings{{"", {{1, {}}}}, {"x", {{1, {}}}}, {std::string("x\0y", 3), {{1, {}}}}}));
  // Brings each list up to one entry per document, with 0 where a document has no value. Field 1
  // had no accepted value, so both its entries are zeros.
  w.fieldnorms().fill_fieldnorms_to_max_doc(w.max_doc());
  EXPECT_EQ(*w.fieldnorms().fieldnorms(0), (std::vector<std::uint8_t>{0, 3}));
  EXPECT_EQ(*w.fieldnorms().fieldnorms(1), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(w.fast_fields().num_docs(), 3u);  // the refused document's fast step ran before the refusal
}

// Random documents: postings, fieldnorms and stored documents against brute force.
TEST(SegmentWriter, RandomDocumentsAgainstBruteForce) {
  Fixture f;
  SegmentWriter& w = *f.writer;
  std::mt19937 rng(9);
  Postings body;
  Postings numbers;
  std::vector<std::uint8_t> body_norms;
  std::vector<std::uint8_t> number_norms;
  std::vector<DocumentFields> docs;
  for (DocId doc = 0; doc < 400; ++doc) {
    DocumentFields d;
    std::uint32_t end = 0;
    std::uint32_t tokens = 0;
    std::uint32_t values = 0;
    const int n = static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) {
      if (rng() % 3 == 0) {
        const std::uint64_t v = rng() % 20;
        d.emplace_back(1, OwnedValue(v));
        std::string term;
        for (int shift = 56; shift >= 0; shift -= 8) term.push_back(static_cast<char>(v >> shift));
        // Indexing the map is enough to create the empty position list, so a value repeated in a
        // document gives one entry. values still counts the repeats, as the fieldnorm does.
        numbers[term][doc];
        ++values;
      } else {
        std::string text;
        const int words = static_cast<int>(rng() % 5);
        for (int i = 0; i < words; ++i) {
          const std::string word = "w" + std::to_string(rng() % 30);
          text += (i ? " " : "") + word;
          body[word][doc].push_back(end + static_cast<std::uint32_t>(i));
        }
        // An empty text moves end on by one as well: texts of 2, 0 and 1 words start at 0, 3 and
        // 4.
        end += static_cast<std::uint32_t>(words) + 1;  // one position gap after each value
        tokens += static_cast<std::uint32_t>(words);
        d.emplace_back(0, str(text));
      }
    }
    body_norms.push_back(fieldnorm_id_of_length(tokens));
    number_norms.push_back(fieldnorm_id_of_length(values));
    ASSERT_TRUE(w.add_document(doc, d));
    docs.push_back(std::move(d));
  }
  EXPECT_EQ(f.postings(0), body);
  EXPECT_EQ(f.postings(1), numbers);
  w.fieldnorms().fill_fieldnorms_to_max_doc(w.max_doc());
  EXPECT_EQ(*w.fieldnorms().fieldnorms(0), body_norms);
  EXPECT_EQ(*w.fieldnorms().fieldnorms(1), number_norms);

  ASSERT_TRUE(w.store().close());
  auto reader = StoreReader::open(*f.dir.open_read("s.store"), 1);
  ASSERT_TRUE(reader);
  for (DocId doc = 0; doc < docs.size(); ++doc) {
    auto bytes = reader->get_document_bytes(doc);
    ASSERT_TRUE(bytes);
    auto decoded = decode_document(bytes->as_slice(), reader->doc_store_version());
    ASSERT_TRUE(decoded);
    DocumentFields stored;
    for (const auto& [field, value] : docs[doc]) {
      // Of the two fields used here only body is stored, so the numbers must be absent from the
      // store while the texts keep their order.
      if (field == 0) stored.emplace_back(field, value);
    }
    ASSERT_EQ(*decoded, stored) << doc;
  }
}

}  // namespace
}  // namespace quarrix
