/*
 * Indexes JSON values into a postings writer, serializes it into a collecting sink and compares
 * the resulting terms, documents and positions with a table written out by hand. The fixture's
 * arenas and postings writer gather the documents of one test, while the term buffer, path and
 * cursors are new for each call. Serializing comes after the last document, because the order of
 * the paths is known only then. A second test checks the errors for value kinds that JSON fields
 * do not take.
 */
#include "quarrix/src/indexer/json_indexer.hpp"

#include <gtest/gtest.h>

#include "quarrix/src/postings/postings_writer_factory.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "quarrix/src/tokenizer/whitespace_tokenizer.hpp"

namespace quarrix {
namespace {

struct Docs {
  std::map<std::string, std::map<DocId, std::vector<std::uint32_t>>> terms;  // term -> doc -> positions
};

// Relies on the call order: new_term sets the term under which the following write_doc calls file
// their documents.
class CollectingSink final : public TermPostingsSink {
 public:
  Status new_term(std::span<const std::uint8_t> term, std::uint32_t, bool) override {
    current = std::string(term.begin(), term.end());
    // The lookup creates the entry, so a term written without documents would still show up in the
    // comparison.
    out.terms[current];
    return {};
  }
  Status write_doc(DocId doc, std::uint32_t, std::span<const std::uint32_t> deltas) override {
    // Creates the document's entry even without deltas, which is why numbers appear as `{2, {}}`.
    // Deltas add up to absolute positions: 4, 2 becomes 4, 6.
    auto& positions = out.terms[current][doc];
    std::uint32_t at = 0;
    for (auto d : deltas) positions.push_back(at += d);
    return {};
  }
  Status close_term() override { return {}; }
  std::string current;
  Docs out;
};

// Most significant byte first, so that comparing the bytes gives the numeric order.
std::string be64(std::uint64_t v) {
  std::string s;
  for (int shift = 56; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
  return s;
}
// Flipping the sign bit sorts negative values first: -1 starts with byte 7F, 0 with byte 80.
std::string i_term(std::int64_t v) { return "i" + be64(static_cast<std::uint64_t>(v) ^ 0x8000000000000000ULL); }

class JsonIndexing : public ::testing::Test {
 protected:
  // Indexes one value of field 7 for `doc`, with fresh per-document cursors.
  Status index(DocId doc, const OwnedValue& value, bool expand_dots = false) {
    // Field 7 as four big-endian bytes. Term and path are shared down the recursion, so the checks
    // below demand that both come back as they went in, also when the call fails.
    std::vector<std::uint8_t> term = {0, 0, 0, 7};
    JsonPathWriter path(expand_dots);
    JsonPathCursors cursors;
    auto st = index_json_value(doc, value, analyzer_, term, path, *postings_, arenas_, cursors);
    EXPECT_EQ(term.size(), 4u);
    EXPECT_EQ(path.as_str(), "");
    return st;
  }

  // Path ids are dense and serve as indexes here, while the writer needs each path's rank in
  // sorted order. With `x` as id 0 and `a` as id 1, sorted is `a`, `x` and ordered is 1, 0.
  Docs serialized() {
    std::vector<std::string> paths(arenas_.json_path_ids.size());
    for (const auto& [text, id] : arenas_.json_path_ids) paths[id] = text;
    std::vector<std::string> sorted = paths;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint32_t> ordered(paths.size());
    for (std::size_t id = 0; id < paths.size(); ++id) {
      ordered[id] = static_cast<std::uint32_t>(std::find(sorted.begin(), sorted.end(), paths[id]) - sorted.begin());
    }
    CollectingSink sink;
    EXPECT_TRUE(postings_->serialize(field_term_entries(arenas_, 7, true, ordered), sorted, arenas_, sink));
    return sink.out;
  }

  TextAnalyzer analyzer_{std::make_unique<WhitespaceTokenizer>()};
  IndexingArenas arenas_;
  std::unique_ptr<FieldPostingsWriter> postings_ = make_postings_writer(RecordOption::WithFreqsAndPositions, true);
};

OwnedValue obj(std::vector<std::pair<std::string, OwnedValue>> entries) { return OwnedValue(OwnedObject(std::move(entries))); }

TEST_F(JsonIndexing, PathsTypesAndPositions) {
  // Built from a count, since a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  // The nested object and the dotted key with expansion must give the same term; without expansion
  // the dot stays part of the key.
  ASSERT_TRUE(index(0, obj({{"a", obj({{"b", OwnedValue(std::uint64_t{5})}})}})));
  ASSERT_TRUE(index(1, obj({{"a.b", OwnedValue(std::uint64_t{5})}}), true));
  ASSERT_TRUE(index(2, obj({{"a.b", OwnedValue(std::uint64_t{5})}}), false));
  // Numbers take the first type that holds them exactly: 3.0 becomes i64 3, 2^63 a u64, and 3.5
  // and 2^64 stay doubles. NaN and infinity give no term. The date, -1.5 in units of 10^9, is cut
  // toward zero to -1.
  ASSERT_TRUE(index(3, obj({{"x", OwnedValue(OwnedArray{
                                      OwnedValue(3.0), OwnedValue(3.5), OwnedValue(std::numeric_limits<std::uint64_t>::max()),
                                      OwnedValue(std::uint64_t{5}), OwnedValue(9223372036854775808.0),
                                      OwnedValue(-9223372036854775808.0), OwnedValue(18446744073709551616.0),
                                      OwnedValue(std::numeric_limits<double>::quiet_NaN()),
                                      OwnedValue(std::numeric_limits<double>::infinity()), OwnedValue(true),
                                      OwnedValue(DateTime{-1'500'000'000})})}})));
  // `hello world` takes positions 0 and 1 and `again` takes 3: the gap keeps a phrase from
  // matching across array elements. The key with a zero byte and the null value leave no term.
  ASSERT_TRUE(index(4, obj({{"t", OwnedValue(OwnedArray{OwnedValue(std::string("hello world")), OwnedValue(std::string("again"))})},
                            {std::string("bad\0key", 7), OwnedValue(std::string("hidden"))},
                            {"n", OwnedValue()}})));
  ASSERT_TRUE(index(5, OwnedValue(std::string("top"))));
  ASSERT_TRUE(index(6, obj({{"t", OwnedValue(std::string("again"))}})));  // positions restart per document
  ASSERT_TRUE(index(7, obj({{"nan", OwnedValue(std::nan(""))}})));         // takes no path id

  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  // A key is path, zero byte, type letter and value, so `stop` is the letter s and the token `top`
  // under an empty path. The literal after `\x01` is split because `\x01b` would read as the
  // single byte 1B.
  const std::map<std::string, std::map<DocId, std::vector<std::uint32_t>>> expected = {
      {nul + "stop", {{5, {0}}}},
      {"a.b" + nul + i_term(5), {{2, {}}}},
      {"a\x01" "b" + nul + i_term(5), {{0, {}}, {1, {}}}},
      {"t" + nul + "sagain", {{4, {3}}, {6, {0}}}},
      {"t" + nul + "shello", {{4, {0}}}},
      {"t" + nul + "sworld", {{4, {1}}}},
      {"x" + nul + "d" + be64(static_cast<std::uint64_t>(std::int64_t{-1}) ^ 0x8000000000000000ULL), {{3, {}}}},
      {"x" + nul + "f" + be64(bits(3.5) ^ 0x8000000000000000ULL), {{3, {}}}},
      {"x" + nul + "f" + be64(bits(18446744073709551616.0) ^ 0x8000000000000000ULL), {{3, {}}}},
      {"x" + nul + i_term(std::numeric_limits<std::int64_t>::min()), {{3, {}}}},
      {"x" + nul + i_term(3), {{3, {}}}},
      {"x" + nul + i_term(5), {{3, {}}}},
      {"x" + nul + "o" + be64(1), {{3, {}}}},
      // 2^63 is its own u64 term, not clamped onto the largest i64.
      {"x" + nul + "u" + be64(9223372036854775808ULL), {{3, {}}}},
      {"x" + nul + "u" + be64(std::numeric_limits<std::uint64_t>::max()), {{3, {}}}},
  };
  EXPECT_EQ(serialized().terms, expected);
  EXPECT_EQ(arenas_.json_path_ids.count("nan"), 0u);
}

TEST_F(JsonIndexing, UnsupportedLeavesAreRefused) {
  for (const auto& [value, message] : std::vector<std::pair<OwnedValue, std::string>>{
           {OwnedValue(Facet::from_encoded("f")), "not implemented: Facet support in dynamic fields is not yet implemented"},
           {OwnedValue(Bytes{{1}}), "not implemented: Bytes support in dynamic fields is not yet implemented"},
           {OwnedValue(IpAddr{}), "not implemented: IP address support in dynamic fields is not yet implemented"},
           {OwnedValue(PreTokenizedString{}),
            "not implemented: Pre-tokenized string support in dynamic fields is not yet implemented"}}) {
    // The value sits under a key, so the refusal happens with a path segment pushed, and index()
    // checks that it was popped again.
    auto refused = index(0, obj({{"k", value}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), message);
  }
}

}  // namespace
}  // namespace quarrix
