// Raw values around the longest indexed token: the indexer keeps no term for a longer value, so filters
// must find such rows another way. Rows are spread over three segments of which only the middle one
// holds values past the limit; each request's rows are checked against the predicate evaluated here
// over the same rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "platform/json/json_string.hpp"
#include "quarrix-extension/quarrix-client/src/filter/filter_query.hpp"
#include "quarrix-extension/quarrix-client/src/filter/filter_terms.hpp"
#include "quarrix-extension/quarrix-client/src/filter/long_values.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"
#include "quarrix/src/indexer/segment_writer.hpp"
#include "quarrix/src/query/scoring_mode.hpp"
#include "quarrix/src/query/weight.hpp"

namespace quarrix::client {
namespace {

namespace fs = std::filesystem;

// Lengths in these tests are built relative to this constant, so the boundary cases move with it
// if the limit changes.
constexpr std::size_t kLimit = kLongestIndexedToken;

// 0 tag (raw, fast), 1 words (whitespace, raw fast column), 2 loose (raw, not fast), 3 doc (JSON, raw):
// each row holds its text in all four, in doc under the key "a"
enum Col : std::uint32_t { kTag, kWords, kLoose, kDoc };
const std::string kJsonKey = "a";

Schema long_values_schema() {
  SchemaBuilder b;
  auto indexing = [](std::string tokenizer) { return TextFieldIndexing{RecordOption::Basic, true, std::move(tokenizer)}; };
  TextOptions tag;
  tag.indexing = indexing("raw");
  tag.fast = FastFieldTextOptions::is_enabled(true);
  TextOptions words;
  words.indexing = indexing("whitespace");
  words.fast = FastFieldTextOptions::is_enabled(true);
  TextOptions loose;
  loose.indexing = indexing("raw");
  JsonObjectOptions doc;
  doc.indexing = indexing("raw");
  // The fields are added in the order of Col because write_index passes those enum values as field
  // ids. Reordering these calls without the enum would put a row's text under the wrong field.
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("tag", tag)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("words", words)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("loose", loose)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_json("doc", doc)));
  return std::move(b).build();
}

// A value of exactly `length` bytes: "key-", x's, then "-end".
std::string sized(std::size_t length, char fill = 'x') { return "key-" + std::string(length - 8, fill) + "-end"; }

struct Row {
  std::string text;
};

// One matching row. The segment is a position in segments_, not the reader's order, so rows found
// through the index and rows found by the predicate compare directly. The defaulted ordering lets
// hits live in std::set, whose sorted iteration std::includes depends on.
struct Hit {
  std::size_t segment = 0;
  DocId doc = 0;
  auto operator<=>(const Hit&) const = default;
};

// LIKE with % only: each piece in order, the first anchored at the start when `anchored`.
bool like_pieces(std::string_view text, const std::vector<std::string>& pieces, bool anchored) {
  // Holds the first byte not yet consumed, so pieces cannot overlap. For "key-alpha-end" with the
  // pieces "key-" and "-end", the first match moves it from 0 to 4 and the second is then found at
  // 9.
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i == 0 && anchored) {
      if (!text.starts_with(pieces[0])) return false;
      at = pieces[0].size();
      continue;
    }
    // Taking the leftmost match is enough: it leaves the longest remainder for later pieces, so a
    // match is found whenever one exists.
    const std::size_t found = text.find(pieces[i], at);
    if (found == std::string_view::npos) return false;
    at = found + pieces[i].size();
  }
  return true;
}

// One filter entry, from which both the request and the expected rows are made. The values must
// not be empty, since keeps and entry_json read the first one.
struct Case {
  std::string type;
  std::vector<std::string> values;  // one for most types, several for "in"
};

// The SQL predicate of one entry over a present value.
bool keeps(const Case& c, const std::string& text) {
  const std::string& v = c.values.front();
  if (c.type == "equal") return text == v;
  if (c.type == "not_equal") return text != v;
  if (c.type == "in") return std::find(c.values.begin(), c.values.end(), text) != c.values.end();
  if (c.type == "like_prefix") return like_pieces(text, {v}, true);
  if (c.type == "like_term") return like_pieces(text, {v}, false);
  // Any type not named above lands here, so a new type needs its own branch. The words must appear
  // in the order given: "zz key" keeps a row starting "zz key-", while "key zz" would not.
  return like_pieces(text, split_white_space_words(v), false);  // like_all_terms
}

// Builds one object of the "filters" array, such as {"field":"tag","type":"equal","value":"zz"};
// "in" writes a "values" array instead. Only the values are escaped, so field and type must be
// plain names.
std::string entry_json(const std::string& field, const Case& c, bool json_path = false) {
  std::string out = "{\"field\":\"" + field + "\",\"type\":\"" + c.type + "\",";
  if (c.type == "in") {
    out += "\"values\":[";
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      if (i > 0) out += ',';
      plat::json::append_quoted(out, c.values[i]);
    }
    out += ']';
  } else {
    out += "\"value\":";
    plat::json::append_quoted(out, c.values.front());
  }
  if (json_path) out += ",\"json_path\":[\"" + kJsonKey + "\"]";
  return out + "}";
}

// Fixture that writes segments_ to a real index on disk and opens a searcher on it. Tests send a
// request through index_hits and compare the result with kept, which applies the predicate to the
// same in-memory rows.
class LongValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache outlives a single test, so it is emptied to keep one test from starting with
    // results remembered by another.
    clear_long_value_cache();
    // The process id keeps test processes running at the same time apart. Tests inside one process
    // reuse the path, hence the removal before the directory is created.
    dir_ = fs::temp_directory_path() / ("filter-long-values-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Only the middle segment holds values past the limit; the others hold values up to it.
    segments_ = {
        {{"key-short-end"}, {"other"}, {sized(kLimit - 1)}, {sized(kLimit)}, {"key- two words -end"}},
        {{"key-alpha-end"}, {sized(kLimit + 1)}, {sized(kLimit + 1, 'y')}, {sized(kLimit + 4000)},
         {"zz " + sized(kLimit + 2) + " -end"}, {"plain"}},
        {{sized(kLimit)}, {"key-beta-end"}, {"zz"}, {sized(kLimit - 1, 'y')}},
    };
    // Must follow the assignment of segments_. A failed ASSERT inside leaves only write_index, but
    // GoogleTest then skips the test body, so a body starts with searcher_ set.
    write_index();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes one index segment per entry of segments_, then saves a meta listing them all and opens
  // the reader. The order matters: an initial meta comes first, each segment is finished before it
  // is listed, and the final meta is saved before the reader is built.
  void write_index() {
    auto mmap = MmapDirectory::open(dir_);
    ASSERT_TRUE(mmap);
    auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap)));
    ASSERT_TRUE(managed);
    IndexMeta meta;
    meta.schema = schema_;
    ASSERT_TRUE(save_new_index_meta(meta.schema, meta.index_settings, *managed));
    Index index = Index::from_parts(std::move(*managed), meta, SegmentMetaInventory());
    std::vector<SegmentMeta> metas;
    for (std::size_t s = 0; s < segments_.size(); ++s) {
      Segment segment = index.new_segment();
      auto store = std::make_unique<StoreWriter>(std::move(*segment.open_write(SegmentComponent::Store)),
                                                 Compressor::Lz4, 1024, true);
      auto writer = SegmentWriter::create(schema_, index.tokenizers(), std::move(store));
      ASSERT_TRUE(writer);
      // The row's position is its document id, which is what allows kept to predict hits without
      // asking the index.
      for (std::uint32_t d = 0; d < segments_[s].size(); ++d) {
        const std::string& text = segments_[s][d].text;
        DocumentFields fields;
        for (std::uint32_t c : {kTag, kWords, kLoose}) fields.emplace_back(c, OwnedValue(text));
        OwnedObject doc;
        doc.emplace_back(kJsonKey, OwnedValue(text));
        fields.emplace_back(kDoc, OwnedValue(std::move(doc)));
        auto st = (*writer)->add_document(d, fields);
        ASSERT_TRUE(st) << st.error().text();
      }
      ASSERT_TRUE(finish_segment(**writer, segment));
      // Segments get their ids when created, so this map is the way back from a reader's segment
      // to its rows, whatever order the searcher lists them in.
      segment_of_[segment.id().uuid_string()] = s;
      metas.push_back(segment.with_max_doc(static_cast<std::uint32_t>(segments_[s].size())).meta());
    }
    IndexMeta final_meta{index.settings(), std::move(metas), index.schema(), 1, std::nullopt};
    ASSERT_TRUE(save_index_meta(final_meta, index.directory()));
    auto reader = IndexReaderBuilder::from_index(index).try_build();
    ASSERT_TRUE(reader) << reader.error().text();
    searcher_.emplace(reader->searcher());
  }

  // Runs a request without scoring and gathers the matching rows of all segments. Failures are
  // recorded with EXPECT and end in an early return, because GoogleTest's ASSERT macros cannot be
  // used in a function that returns a value.
  std::set<Hit> index_hits(const std::string& request) {
    std::set<Hit> hits;
    auto query = build_filter_query(schema_, tokenizers_, request);
    EXPECT_TRUE(query) << request << ": " << query.error().text();
    if (!query) return hits;
    auto weight = (*query)->weight(ScoringMode::disabled(schema_));
    EXPECT_TRUE(weight) << weight.error().text();
    if (!weight) return hits;
    for (const auto& reader : searcher_->segment_readers()) {
      const std::size_t s = segment_of_.at(reader->segment_id().uuid_string());
      auto st = (*weight)->for_each_no_score(*reader, [&](std::span<const DocId> block) {
        for (DocId d : block) hits.insert({s, d});
      });
      EXPECT_TRUE(st) << (st ? "" : st.error().text());
      // The counting loop agrees with the walk.
      auto counted = (*weight)->count(*reader);
      EXPECT_TRUE(counted);
      if (counted) {
        // The set already holds hits from segments walked earlier, so only those of the current
        // segment are counted.
        EXPECT_EQ(*counted, std::count_if(hits.begin(), hits.end(), [&](const Hit& h) { return h.segment == s; }));
      }
    }
    return hits;
  }

  // The expected answer, computed by plain string comparison over every row without touching the
  // index.
  std::set<Hit> kept(const Case& c) {
    std::set<Hit> hits;
    for (std::size_t s = 0; s < segments_.size(); ++s) {
      for (DocId d = 0; d < segments_[s].size(); ++d) {
        if (keeps(c, segments_[s][d].text)) hits.insert({s, d});
      }
    }
    return hits;
  }

  // Drops the hits of one segment, so a test can demand exact rows elsewhere while tolerating
  // extra ones there.
  static std::set<Hit> outside_segment(const std::set<Hit>& hits, std::size_t s) {
    std::set<Hit> out;
    for (const Hit& h : hits) {
      if (h.segment != s) out.insert(h);
    }
    return out;
  }

  Schema schema_ = long_values_schema();
  TokenizerManager tokenizers_ = TokenizerManager::with_default_tokenizers();
  fs::path dir_;
  std::vector<std::vector<Row>> segments_;
  // Segment uuid to position in segments_. It must be cleared before the index is written again,
  // as the new segments have other ids.
  std::map<std::string, std::size_t> segment_of_;
  std::optional<Searcher> searcher_;
};

// Returns 30 cases: four for each of four lengths, then 14 patterns. At kLimit, "equal" keeps row
// 3 of the first segment and row 0 of the last; at kLimit + 1 it keeps just row 1 of the middle
// one. sized needs a length of at least 8, since it subtracts that from an unsigned value.
std::vector<Case> cases_around_the_limit() {
  std::vector<Case> cases;
  for (const std::size_t length : {kLimit - 1, kLimit, kLimit + 1, kLimit + 4000}) {
    const std::string v = sized(length);
    cases.push_back({"equal", {v}});
    cases.push_back({"not_equal", {v}});
    cases.push_back({"in", {v, "other"}});
    cases.push_back({"in", {sized(length, 'y'), v}});
  }
  for (const char* p : {"key-", "key-x", "key-a", "zz", "nothing"}) cases.push_back({"like_prefix", {p}});
  for (const char* p : {"-end", "xxxx", "yyy", "alpha", "nothing"}) cases.push_back({"like_term", {p}});
  // "xx yy" keeps no row, because no value has x's followed by y's. "zz key" keeps only the middle
  // segment's row 4, whose second word is itself past the limit.
  for (const char* p : {"key- -end", "xx yy", "zz key", "two words"}) cases.push_back({"like_all_terms", {p}});
  return cases;
}

TEST_F(LongValuesTest, RawFieldWithFastColumnKeepsEveryRowAndNarrowsOtherSegments) {
  for (const Case& c : cases_around_the_limit()) {
    const std::string request = "{\"filters\":[" + entry_json("tag", c) + "]}";
    const auto got = index_hits(request);
    const auto want = kept(c);
    // Cuts the value to 12 bytes so that a failure message does not print thousands of x's.
    const std::string where = c.type + " " + std::to_string(c.values.front().size()) + " bytes: " +
                              c.values.front().substr(0, 12);
    EXPECT_TRUE(std::includes(got.begin(), got.end(), want.begin(), want.end())) << where;
    // Equality runs exactly through terms or the fast column; a pattern adds every long value of
    // the middle segment but stays exact on the others.
    if (c.type.starts_with("like")) {
      // For like_term "alpha" the predicate keeps only row 0 of the middle segment, while the
      // index may also return that segment's four long rows. With the segment removed, both sides
      // must be empty.
      EXPECT_EQ(outside_segment(got, 1), outside_segment(want, 1)) << where;
    } else {
      EXPECT_EQ(got, want) << where;
    }
  }
}

// Covers long words inside a longer text as well as whole long values. Only patterns are run, and
// extra rows are accepted; a missing one fails.
TEST_F(LongValuesTest, WhiteSpaceFieldFindsWordsTooLongToBeTerms) {
  for (const Case& c : cases_around_the_limit()) {
    if (!c.type.starts_with("like")) continue;
    const auto got = index_hits("{\"filters\":[" + entry_json("words", c) + "]}");
    const auto want = kept(c);
    EXPECT_TRUE(std::includes(got.begin(), got.end(), want.begin(), want.end())) << c.type << " " << c.values.front();
  }
}

// Without a fast column there is nothing to look long values up in, so a pattern or an overlong
// constant must become a query over all rows. The printed form of the query is checked too, since
// the superset check alone cannot tell whether it narrowed.
TEST_F(LongValuesTest, RawFieldWithoutFastColumnIsNotNarrowedWhereALongValueCouldHide) {
  auto shape = [&](const Case& c) {
    auto q = build_filter_query(schema_, tokenizers_, "{\"filters\":[" + entry_json("loose", c) + "]}");
    return q ? (*q)->fmt() : "error: " + q.error().text();
  };
  for (const Case& c : cases_around_the_limit()) {
    // One overlong value is enough: an "in" list of "other" and a value of kLimit + 1 bytes cannot
    // be answered from terms alone.
    const bool long_constant =
        std::any_of(c.values.begin(), c.values.end(), [](const std::string& v) { return v.size() > kLimit; });
    const auto got = index_hits("{\"filters\":[" + entry_json("loose", c) + "]}");
    const auto want = kept(c);
    EXPECT_TRUE(std::includes(got.begin(), got.end(), want.begin(), want.end())) << c.type << " " << c.values.front().size();
    if (c.type.starts_with("like") || long_constant) {
      EXPECT_EQ(shape(c), "AllQuery") << c.type;
    }
  }
  // Constants that fit a term still narrow.
  EXPECT_NE(shape({"equal", {sized(kLimit)}}), "AllQuery");
}

// A JSON string's key holds its path id and type code besides the field id: 4 bytes fewer of the
// token fit than in a text field.
TEST_F(LongValuesTest, JsonEqualityAroundTheLongestKey) {
  // kLimit - 4 is the last length that fits a JSON key, so the first two lengths must match
  // exactly and the last two may bring extra rows.
  const std::vector<std::size_t> lengths = {kLimit - 5, kLimit - 4, kLimit - 3, kLimit};
  // The fill 'j' occurs in no fixture row of this shape, so each constant equals exactly one row.
  // The new rows become documents 5 to 8 of the first segment.
  for (const std::size_t length : lengths) segments_[0].push_back({sized(length, 'j')});
  segment_of_.clear();
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  write_index();
  for (const std::size_t length : lengths) {
    const Case c{"equal", {sized(length, 'j')}};
    const auto got = index_hits("{\"filters\":[" + entry_json("doc", c, true) + "]}");
    const auto want = kept(c);
    // Keeps the superset check below from passing on an empty expected set.
    ASSERT_EQ(want.size(), 1u);
    EXPECT_TRUE(std::includes(got.begin(), got.end(), want.begin(), want.end())) << length;
    // A string that fits a key is found by its term.
    if (length <= kLimit - 4) {
      EXPECT_EQ(got, want) << length;
    }
  }
}

TEST_F(LongValuesTest, LongValuesAreFoundOncePerSegmentFromTheDictionary) {
  for (const auto& reader : searcher_->segment_readers()) {
    const std::size_t s = segment_of_.at(reader->segment_id().uuid_string());
    auto ordinals = long_value_ordinals(*reader, "tag");
    ASSERT_TRUE(ordinals) << ordinals.error().text();
    // The middle segment's four are the x and y values of kLimit + 1 bytes, the one of kLimit +
    // 4000, and the "zz" row, which is long as a whole raw value.
    EXPECT_EQ((*ordinals)->size(), s == 1 ? 4u : 0u) << s;
    auto again = long_value_ordinals(*reader, "tag");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), ordinals->get());  // remembered, not read again
    auto none = long_value_ordinals(*reader, "loose");  // no fast column
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_TRUE((*none)->empty());
  }
}

}  // namespace
}  // namespace quarrix::client
