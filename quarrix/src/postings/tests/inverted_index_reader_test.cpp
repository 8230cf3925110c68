/*
 * Builds small term dictionary and postings sub-files in memory and opens them with
 * InvertedIndexReader. Terms are looked up by key or ordinal, and the TermInfo found is handed
 * back to the reader to decode the postings. The remaining cases cover a reader without data and
 * damaged input, where the error appears either on opening or only when the postings are read.
 */
#include "quarrix/src/postings/inverted_index_reader.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "quarrix/src/postings/postings_serializer.hpp"

namespace quarrix {
namespace {

// Returns a view into the string without copying, so the result must not outlive its argument. A
// temporary made from a literal lasts until the end of the full expression, which is enough for a
// direct call.
std::span<const std::uint8_t> key(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A field with three terms: dictionary sub-file (type word included) and postings sub-file.
struct Field {
  FileSlice termdict = FileSlice::empty();
  FileSlice postings = FileSlice::empty();
};

// The given `override_info` replaces the computed info of every term, which lets a test store a
// range that does not match the postings.
Field write_field(const std::map<std::string, std::vector<DocId>>& terms, std::uint64_t total_tokens,
                  std::optional<TermInfo> override_info = std::nullopt) {
  std::vector<std::uint8_t> postings;
  // The postings sub-file opens with the token total as eight little-endian bytes: 1234 becomes D2
  // 04 and six zeros. Term ranges count from behind this header, hence `at` starts at 0.
  for (int i = 0; i < 8; ++i) postings.push_back(static_cast<std::uint8_t>(total_tokens >> (8 * i)));
  auto builder = TermDictionaryBuilder::create();
  std::uint64_t at = 0;
  // The map iterates in ascending key order, which the dictionary builder needs.
  for (const auto& [text, docs] : terms) {
    PostingsSerializer s(RecordOption::WithFreqs);
    for (DocId d : docs) s.write_doc(d, 2);
    std::vector<std::uint8_t> bytes;
    s.close_term(bytes);
    TermInfo info{static_cast<std::uint32_t>(docs.size()), {at, at + bytes.size()}, {0, 0}};
    at += bytes.size();
    postings.insert(postings.end(), bytes.begin(), bytes.end());
    EXPECT_TRUE(builder->insert(key(text), override_info.value_or(info)).has_value());
  }
  auto dict = std::move(*builder).finish();
  dict->insert(dict->end(), {1, 0, 0, 0});
  return {FileSlice(OwnedBytes(std::move(*dict))), FileSlice(OwnedBytes(std::move(postings)))};
}

TEST(InvertedIndexReader, FindsATermAndDecodesItsPostings) {
  std::vector<DocId> many;
  // 200 documents give one full block of 128 and a tail of 72, so the loop below has to cross from
  // one coding to the other.
  for (DocId d = 0; d < 200; ++d) many.push_back(d * 3);
  const Field f = write_field({{"apple", {1, 5}}, {"kiwi", many}, {"pear", {7}}}, 1234);
  auto reader = InvertedIndexReader::open(f.termdict, f.postings, FileSlice::empty(), RecordOption::WithFreqs);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  EXPECT_EQ((*reader)->total_num_tokens(), 1234u);
  EXPECT_EQ((*reader)->terms().num_terms(), 3u);
  auto info = (*reader)->terms().get(key("kiwi"));
  ASSERT_TRUE(info && *info);
  auto postings = (*reader)->read_block_postings(**info, RecordOption::WithFreqs);
  ASSERT_TRUE(postings.has_value());
  std::vector<DocId> got;
  while (!postings->docs().empty()) {
    got.insert(got.end(), postings->docs().begin(), postings->docs().end());
    EXPECT_EQ(postings->freqs()[0], 2u);
    ASSERT_TRUE(postings->advance().has_value());
  }
  EXPECT_EQ(got, many);
  // Ordinals follow key order, so 2 is "pear". Asking for Basic on a field written with
  // frequencies must still yield the documents.
  auto pear = (*reader)->read_block_postings(*(*reader)->terms().term_info_from_ord(2), RecordOption::Basic);
  ASSERT_TRUE(pear.has_value());
  EXPECT_EQ(std::vector<DocId>(pear->docs().begin(), pear->docs().end()), std::vector<DocId>{7});
}

TEST(InvertedIndexReader, EmptyReaderFindsNothing) {
  const auto reader = InvertedIndexReader::empty(RecordOption::WithFreqsAndPositions);
  EXPECT_EQ(reader->record_option(), RecordOption::WithFreqsAndPositions);
  EXPECT_EQ(reader->total_num_tokens(), 0u);
  // A missing term is a successful lookup holding no value, not an error.
  EXPECT_EQ(*reader->terms().get(key("a")), std::nullopt);
  EXPECT_NE(InvertedIndexReader::empty(RecordOption::Basic), reader);  // not shared between fields
}

TEST(InvertedIndexReader, DamagedFilesAreErrors) {
  const Field f = write_field({{"a", {1}}}, 1);
  // Seven bytes are one short of the token total, so opening itself fails.
  auto short_postings =
      InvertedIndexReader::open(f.termdict, f.postings.slice(0, 7), FileSlice::empty(), RecordOption::Basic);
  ASSERT_FALSE(short_postings.has_value());
  EXPECT_EQ(short_postings.error().message(), "failed to fill whole buffer");

  const Field bad = write_field({{"a", {1}}}, 1, TermInfo{1, {0, 4096}, {0, 0}});
  auto reader = InvertedIndexReader::open(bad.termdict, bad.postings, FileSlice::empty(), RecordOption::Basic);
  // Opening succeeds although the term's range ends at 4096, far beyond the data; the range is
  // only checked once the postings are requested.
  ASSERT_TRUE(reader.has_value());
  auto postings = (*reader)->read_block_postings(*(*reader)->terms().term_info_from_ord(0), RecordOption::Basic);
  ASSERT_FALSE(postings.has_value());
  EXPECT_EQ(postings.error().kind(), IoErrorKind::InvalidData);
}

}  // namespace
}  // namespace quarrix
