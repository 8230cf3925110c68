/*
 * Feeds tokens and single occurrences to the in-memory postings writer and checks what it holds in
 * two ways: the raw bytes of a term's list in the arena, and the terms, documents and position
 * differences it emits when serialized into a recording sink. Writers keep their lists in shared
 * IndexingArenas, keyed by field number and term, and index_text carries positions from one value
 * of a document to the next through an IndexingCursor. The cases cover the list encoding,
 * over-long input, random data against a brute-force index, and JSON terms, which are reordered by
 * path when serialized.
 */
#include "quarrix/src/postings/postings_writer.hpp"

#include <gtest/gtest.h>

#include "quarrix/src/postings/postings_writer_factory.hpp"

#include <map>
#include <random>
#include <string>
#include <vector>

namespace quarrix {
namespace {

using B = std::vector<std::uint8_t>;

// Tokens given up front: (text, position) pairs.
class ListTokenStream final : public TokenStream {
 public:
  explicit ListTokenStream(std::vector<std::pair<std::string, std::size_t>> tokens) : tokens_(std::move(tokens)) {}
  bool advance() override {
    if (next_ >= tokens_.size()) return false;
    token_.text = tokens_[next_].first;
    token_.position = tokens_[next_].second;
    // A token spans one position, so it ends at its position plus one; the cursor's end position
    // depends on this.
    token_.position_length = 1;
    ++next_;
    return true;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  std::vector<std::pair<std::string, std::size_t>> tokens_;
  std::size_t next_ = 0;
  Token token_;
};

// Numbers the texts from 0 without gaps. The stream cannot be rewound, so a new one is needed for
// each value.
ListTokenStream words(std::vector<std::string> texts) {
  std::vector<std::pair<std::string, std::size_t>> tokens;
  for (std::size_t i = 0; i < texts.size(); ++i) tokens.emplace_back(texts[i], i);
  return ListTokenStream(std::move(tokens));
}

struct Posting {
  DocId doc;
  std::uint32_t tf;
  // The first entry is the absolute position in the document, the following ones are differences
  // to the position before.
  std::vector<std::uint32_t> deltas;
  bool operator==(const Posting&) const = default;
};
struct SerializedTerm {
  std::string term;
  std::uint32_t doc_freq;
  bool freqs;
  std::vector<Posting> docs;
  bool operator==(const SerializedTerm&) const = default;
};

// The test framework finds these two overloads by argument type and uses them to print mismatches
// readably.
void PrintTo(const Posting& p, std::ostream* os) {
  *os << "{doc " << p.doc << " tf " << p.tf << " deltas";
  for (auto d : p.deltas) *os << ' ' << d;
  *os << '}';
}
void PrintTo(const SerializedTerm& t, std::ostream* os) {
  *os << "{term " << ::testing::PrintToString(t.term) << " df " << t.doc_freq << " freqs " << t.freqs << " docs "
      << ::testing::PrintToString(t.docs) << "}\n";
}

// Collects the serializer's calls in memory. Terms and differences arrive as spans and are copied,
// since a span does not own its data.
class RecordingSink final : public TermPostingsSink {
 public:
  Status new_term(std::span<const std::uint8_t> term, std::uint32_t doc_freq, bool freqs) override {
    terms.push_back({std::string(term.begin(), term.end()), doc_freq, freqs, {}});
    return {};
  }
  Status write_doc(DocId doc, std::uint32_t tf, std::span<const std::uint32_t> deltas) override {
    // Appends to the latest term, so new_term must have been called before; on an empty list
    // back() would be undefined.
    terms.back().docs.push_back({doc, tf, {deltas.begin(), deltas.end()}});
    return {};
  }
  Status close_term() override { return {}; }
  std::vector<SerializedTerm> terms;
};

// Big-endian, so that byte order of keys equals numeric order of fields: 258 gives 0, 0, 1, 2.
B field_key(std::uint32_t field) {
  return {static_cast<std::uint8_t>(field >> 24), static_cast<std::uint8_t>(field >> 16),
          static_cast<std::uint8_t>(field >> 8), static_cast<std::uint8_t>(field)};
}

std::vector<SerializedTerm> serialize(const FieldPostingsWriter& w, const IndexingArenas& arenas, std::uint32_t field) {
  RecordingSink sink;
  const auto entries = field_term_entries(arenas, field, false);
  EXPECT_TRUE(w.serialize(entries, {}, arenas, sink));
  return sink.terms;
}

// Returns a term's list as recorded so far, before any serialization. The key must include the
// field prefix.
B list_bytes(const IndexingArenas& arenas, std::span<const std::uint8_t> key) {
  auto addr = arenas.term_table.get<stacker::ExpUnrolledLinkedList>(arenas.table_arena, key);
  EXPECT_TRUE(addr);
  B out;
  addr->read_to_end(arenas.postings_arena, out);
  return out;
}

TEST(PostingsWriter, FreqRecorderKeepsLastFrequencyInState) {
  IndexingArenas arenas(16);
  auto w = make_postings_writer(RecordOption::WithFreqs, false);
  B key = field_key(1);
  key.push_back('x');
  for (DocId doc : {5u, 5u, 9u}) ASSERT_TRUE(w->record_occurrence(doc, 0, key, arenas));
  // Document 5, its frequency 2, then the difference 4 to document 9, each a one-byte VInt with
  // the stop bit set. The frequency of 9 is missing because that document is still open.
  EXPECT_EQ(list_bytes(arenas, key), (B{0x85, 0x82, 0x84}));
  // Serializing supplies the open document's frequency from the recorder's state, so document 9
  // comes out with 1.
  EXPECT_EQ(serialize(*w, arenas, 1), (std::vector<SerializedTerm>{{"x", 2, true, {{5, 2, {}}, {9, 1, {}}}}}));
  EXPECT_EQ(w->total_tokens(), 3u);
}

TEST(PostingsWriter, PositionsAcrossValuesAndDocuments) {
  IndexingArenas arenas(1);
  auto w = make_postings_writer(RecordOption::WithFreqsAndPositions, false);
  B key = field_key(0);
  IndexingCursor cursor;
  auto first = words({"a", "b"});
  auto second = words({"c"});
  ASSERT_TRUE(w->index_text(3, first, key, arenas, cursor));
  // The same cursor and document as above: the first value ends at 2, one position is left as a
  // gap, and "c" therefore lands on 3.
  ASSERT_TRUE(w->index_text(3, second, key, arenas, cursor));
  // The key serves as a buffer to which token texts are appended; it must come back as the bare
  // prefix or the next value would get wrong terms.
  EXPECT_EQ(key, field_key(0));
  // The last token ends at 4; the next value would start one position further.
  EXPECT_EQ(cursor.end_position, 5u);
  EXPECT_EQ(cursor.num_tokens, 3u);
  // One term three times in a document: absolute positions + 1, then the 0 closing the document.
  IndexingCursor next;
  auto repeated = words({"a", "x", "a", "a"});
  ASSERT_TRUE(w->index_text(7, repeated, key, arenas, next));
  B a = field_key(0);
  a.push_back('a');
  // Document 3 with position 0 stored as 1 and the closing 0, then the difference 4 to document 7
  // with positions 0, 2, 3 stored as 1, 3, 4. Adding one keeps 0 free as the end mark. Document 7
  // is still open and has no end mark yet.
  EXPECT_EQ(list_bytes(arenas, a), (B{0x83, 0x81, 0x80, 0x84, 0x81, 0x83, 0x84}));
  const std::vector<SerializedTerm> expected = {
      {"a", 2, true, {{3, 1, {0}}, {7, 3, {0, 2, 1}}}},
      {"b", 1, true, {{3, 1, {1}}}},
      {"c", 1, true, {{3, 1, {3}}}},
      {"x", 1, true, {{7, 1, {1}}}},
  };
  EXPECT_EQ(serialize(*w, arenas, 0), expected);
  EXPECT_EQ(w->total_tokens(), 7u);
}

TEST(PostingsWriter, OverLongTokensAndKeysAreSkipped) {
  IndexingArenas arenas;
  auto w = make_postings_writer(RecordOption::WithFreqsAndPositions, false);
  B key = field_key(2);
  IndexingCursor cursor;
  // With the four-byte field prefix the two long tokens make keys of 65535 and 65534 bytes. The
  // first is skipped and the second is kept.
  ListTokenStream tokens({{"a", 0}, {std::string(65531, 'z'), 1}, {std::string(65530, 'y'), 2}, {"b", 3}});
  ASSERT_TRUE(w->index_text(0, tokens, key, arenas, cursor));
  // The skipped token counts neither here nor in the writer's total, while "b" still ends at 4 and
  // moves the end position to 5.
  EXPECT_EQ(cursor.num_tokens, 3u);
  EXPECT_EQ(cursor.end_position, 5u);
  EXPECT_EQ(w->total_tokens(), 3u);
  const auto terms = serialize(*w, arenas, 2);
  ASSERT_EQ(terms.size(), 3u);
  EXPECT_EQ(terms[1].term, "b");
  EXPECT_EQ(terms[1].docs, (std::vector<Posting>{{0, 1, {3}}}));  // "b" keeps the position after the gap
  // A key beyond the table's limit is left out, not cut into a shorter (other) term.
  B long_key = field_key(2);
  long_key.resize(4 + 65532, 'y');
  // This key has 65536 bytes. The call reports success but records nothing, as the unchanged total
  // and terms below show.
  ASSERT_TRUE(w->record_occurrence(1, 0, long_key, arenas));
  EXPECT_EQ(w->total_tokens(), 3u);
  EXPECT_EQ(serialize(*w, arenas, 2), terms);
}

// Random documents against a brute-force inverted index, for each record option.
TEST(PostingsWriter, RandomDocumentsAgainstBruteForce) {
  for (RecordOption option : {RecordOption::Basic, RecordOption::WithFreqs, RecordOption::WithFreqsAndPositions}) {
    IndexingArenas arenas(4);
    auto w = make_postings_writer(option, false);
    // A second writer on the same arenas fills field 6 at the same time, so lists of both fields
    // are interleaved in memory. Its "a" also exists in field 5, and any mixing would change the
    // expected counts.
    auto other = make_postings_writer(option, false);
    std::mt19937 rng(static_cast<unsigned>(option) + 11);
    std::map<std::string, std::map<DocId, std::vector<std::uint32_t>>> truth;
    B key = field_key(5);
    B other_key = field_key(6);
    for (DocId doc = 0; doc < 1500; doc += 1 + rng() % 3) {
      IndexingCursor cursor;
      const int values = 1 + static_cast<int>(rng() % 3);
      for (int v = 0; v < values; ++v) {
        std::vector<std::string> texts;
        // Now and then a value longer than the writer gathers at a time (256 tokens).
        const std::size_t n = rng() % 25 == 0 ? 250 + rng() % 300 : rng() % 12;
        for (std::size_t i = 0; i < n; ++i) {
          // Skewed vocabulary: a few frequent terms (long lists), many rare ones.
          const unsigned r = rng() % 100;
          texts.push_back(r < 50 ? std::string(1, static_cast<char>('a' + r % 4)) : "t" + std::to_string(rng() % 700));
        }
        // Must run before index_text, which moves the cursor: the value's first token stands at
        // the end position as it is now.
        for (std::size_t i = 0; i < texts.size(); ++i) truth[texts[i]][doc].push_back(cursor.end_position + i);
        auto stream = words(texts);
        ASSERT_TRUE(w->index_text(doc, stream, key, arenas, cursor));
        auto noise = words({"a", "zz"});
        IndexingCursor c2;
        ASSERT_TRUE(other->index_text(doc, noise, other_key, arenas, c2));
      }
    }
    std::vector<SerializedTerm> expected;
    for (const auto& [term, docs] : truth) {
      // A Basic writer does not report a document count or frequencies, so the sink is expected to
      // see 0 for both.
      SerializedTerm t{term, option == RecordOption::Basic ? 0 : static_cast<std::uint32_t>(docs.size()),
                       option != RecordOption::Basic, {}};
      for (const auto& [doc, positions] : docs) {
        Posting p{doc, 0, {}};
        if (option != RecordOption::Basic) p.tf = static_cast<std::uint32_t>(positions.size());
        if (option == RecordOption::WithFreqsAndPositions) {
          std::uint32_t prev = 0;
          for (auto pos : positions) {
            p.deltas.push_back(pos - prev);
            prev = pos;
          }
        }
        t.docs.push_back(p);
      }
      expected.push_back(t);
    }
    const auto got = serialize(*w, arenas, 5);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << static_cast<int>(option) << " " << i;
  }
}

// Layout of a JSON key: field and path id in four big-endian bytes each, one byte for the type
// code, then the value, which may contain zero bytes.
B json_key(std::uint32_t field, std::uint32_t path_id, char code, std::string value) {
  B key = field_key(field);
  const B path = field_key(path_id);
  key.insert(key.end(), path.begin(), path.end());
  key.push_back(static_cast<std::uint8_t>(code));
  key.insert(key.end(), value.begin(), value.end());
  return key;
}

TEST(PostingsWriter, JsonTermsByPathWithNonTextDocsOnly) {
  IndexingArenas arenas;
  auto w = make_postings_writer(RecordOption::WithFreqsAndPositions, true);
  // Unordered ids: "b\x01c" got 0 first, "a" got 1; ordered by text: "a" is 0, "b\x01c" is 1.
  const std::vector<std::uint32_t> ordered_ids = {1, 0};
  // Indexed by ordered id. The literal is split after \x01 because "c" is a hex digit and would
  // otherwise join the escape; the explicit length keeps the zero byte inside the path.
  const std::vector<std::string> ordered_paths = {"a", std::string("b\x01""c\0d", 5)};
  for (DocId doc : {2u, 4u}) {
    // The non-text term is recorded twice per document, yet must come out once per document and
    // without a frequency.
    for (int twice = 0; twice < 2; ++twice) {
      ASSERT_TRUE(w->record_occurrence(doc, 0, json_key(3, 0, 'u', std::string("\x00\x01", 2)), arenas));
    }
    // For text the key ends at the type code, and index_text appends the token to it.
    B key = json_key(3, 0, 's', "");
    IndexingCursor cursor;
    auto tokens = words({"hi", "hi"});
    ASSERT_TRUE(w->index_text(doc, tokens, key, arenas, cursor));
  }
  ASSERT_TRUE(w->record_occurrence(9, 0, json_key(3, 1, 'i', "7"), arenas));
  // Four occurrences of the 'u' term, four text tokens and one 'i' term.
  EXPECT_EQ(w->total_tokens(), 9u);

  RecordingSink sink;
  const auto entries = field_term_entries(arenas, 3, true, ordered_ids);
  ASSERT_TRUE(w->serialize(entries, ordered_paths, arenas, sink));
  // On output the path's inner zero byte is replaced by the character '0', since a zero byte now
  // ends the path.
  const std::string second_path = std::string("b\x01""c0d", 5) + '\0';
  // Path "a" comes first although its recorded id was the higher one, because entries are sorted
  // by ordered id. Within the second path the type code decides, 's' before 'u'. Only the text
  // term has a document count, frequencies and positions.
  const std::vector<SerializedTerm> expected = {
      {std::string("a\0i7", 4), 0, false, {{9, 0, {}}}},
      {second_path + "shi", 2, true, {{2, 2, {0, 1}}, {4, 2, {0, 1}}}},
      {second_path + std::string("u\0\x01", 3), 0, false, {{2, 0, {}}, {4, 0, {}}}},
  };
  EXPECT_EQ(sink.terms, expected);

  // Recording accepts an unknown type code; only serializing looks at it and fails.
  ASSERT_TRUE(w->record_occurrence(1, 0, json_key(3, 1, 'z', ""), arenas));
  RecordingSink bad;
  auto refused = w->serialize(field_term_entries(arenas, 3, true, ordered_ids), ordered_paths, arenas, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid type code in JSON term");
}

}  // namespace
}  // namespace quarrix
