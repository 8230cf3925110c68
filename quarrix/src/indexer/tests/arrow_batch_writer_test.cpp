// Arrow record batches added to a segment writer: the values, terms, fieldnorms, fast values and
// stored documents they give, the refusals that leave the writer untouched, and the same segment as
// the per-document path builds from the same rows.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/arrow/builders.hpp"
#include "quarrix/columnar/reader/columnar_reader.hpp"
#include "quarrix/columnar/reader/typed_column.hpp"
#include "quarrix/src/directory/composite_file.hpp"
#include "quarrix/src/fieldnorm/fieldnorm_reader.hpp"
#include "quarrix/src/fieldnorm/fieldnorm_table.hpp"
#include "quarrix/src/indexer/arrow_batch_writer.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"
#include "quarrix/src/indexer/tests/ram_segment.hpp"
#include "quarrix/src/postings/inverted_index_reader.hpp"
#include "quarrix/src/store/store_reader.hpp"

namespace quarrix {
namespace {

namespace arrow = plat::arrow;

// XORed into the two's-complement bits of a signed value, this flips the top bit, so negative
// values sort below positive ones when compared as unsigned bytes: -1 becomes 0x7FFF...FF and 0
// becomes 0x8000...00. The expected date and i64 terms are built this way; the u64 and bool terms
// are not.
constexpr std::uint64_t kSign = 0x8000000000000000ULL;
// Field ids as used in the plans and expected documents. They have to match the order of the
// add_field calls in test_schema: inserting a field in the middle there shifts the ids of those
// after it.
constexpr std::uint32_t kDate = 0, kU64 = 1, kF64 = 2, kKey = 3, kBody = 4, kAttrs = 5, kI64 = 6, kFlag = 7;

// One field for each column kind, with options that differ on purpose: the date is fast at
// milliseconds, key is a raw single term, body is tokenized with positions but not fast, and i is
// neither fast nor asked for fieldnorms. The flag field reuses the numeric options of u and f.
Schema test_schema() {
  SchemaBuilder b;
  DateOptions date;
  date.indexed = date.fast = date.stored = true;
  date.precision = DatePrecision::Milliseconds;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_date("date", date)));
  NumericOptions number;
  number.indexed = number.fast = number.stored = number.fieldnorms = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("u", number)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_f64("f", number)));
  TextOptions key;
  key.indexing = TextFieldIndexing{RecordOption::Basic, true, "raw"};
  key.fast = FastFieldTextOptions::is_enabled(true);
  key.stored = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("key", key)));
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  body.stored = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("body", body)));
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  json.fast = FastFieldTextOptions::is_enabled(true);
  json.stored = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_json("attrs", json)));
  NumericOptions plain;
  plain.indexed = plain.stored = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_i64("i", plain)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_bool("flag", number)));
  return std::move(b).build();
}

// A fresh in-memory segment and its writer, with readers of the files it wrote.
struct RamSegment : testing::RamSegment {
  // Wraps the shared helper's segment in this derived type, so that a test holds the writer and
  // the readers below in one object. Each call gives a separate segment, and the readers need
  // finish_segment to have run first.
  static RamSegment open() { return RamSegment{testing::open_ram_segment(test_schema())}; }

  // Gives the raw bytes of one component, for comparing two segments. A component that cannot be
  // opened gives an empty vector, so one absent from both segments compares equal, while one
  // absent from a single segment shows up as a difference unless the other file is empty.
  std::vector<std::uint8_t> file(SegmentComponent component) const {
    auto slice = segment.open_read(component);
    if (!slice) return {};
    auto bytes = slice->read_bytes();
    EXPECT_TRUE(bytes);
    return {bytes->as_slice().begin(), bytes->as_slice().end()};
  }

  // term bytes -> documents (with their positions for fields that keep them)
  std::map<std::string, std::map<DocId, std::vector<std::uint32_t>>> terms(std::uint32_t field, RecordOption option) const {
    // Terms, postings and positions are composite files with one part for each field, so all three
    // are opened and the part of the same field is taken from each before the inverted index can
    // be read.
    auto t = CompositeFile::open(*segment.open_read(SegmentComponent::Terms));
    auto p = CompositeFile::open(*segment.open_read(SegmentComponent::Postings));
    auto q = CompositeFile::open(*segment.open_read(SegmentComponent::Positions));
    EXPECT_TRUE(t && p && q);
    auto reader = InvertedIndexReader::open(**t->open_read(field), **p->open_read(field), **q->open_read(field), option);
    EXPECT_TRUE(reader);
    std::map<std::string, std::map<DocId, std::vector<std::uint32_t>>> out;
    // Unbounded at both ends, the range walks the field's whole dictionary, so an unexpected extra
    // term fails the comparison just as a missing one does.
    auto stream = (*reader)->terms().range(KeyBound::unbounded(), KeyBound::unbounded());
    while (*stream.advance()) {
      const std::string term(stream.key().begin(), stream.key().end());
      auto info = (*reader)->terms().term_info_from_ord(stream.term_ord());
      EXPECT_TRUE(info);
      auto block = (*reader)->read_block_postings(*info, option);
      EXPECT_TRUE(block);
      // Postings come in blocks: all documents of the current block are taken before advance()
      // loads the next one, and a block without documents marks the end.
      while (!block->docs().empty()) {
        // Indexing the map is enough to create the entry. The document gets an empty position
        // list, the same shape docs() gives to the expected value, so comparisons are made on
        // terms and document ids.
        for (DocId doc : block->docs()) out[term][doc];
        EXPECT_TRUE(block->advance());
      }
    }
    return out;
  }

  // Decodes the stored document of every id below max_doc, so that the index in the result is the
  // document id.
  std::vector<DocumentFields> stored() const {
    auto store = StoreReader::open(*segment.open_read(SegmentComponent::Store), 1);
    EXPECT_TRUE(store);
    std::vector<DocumentFields> docs;
    for (DocId doc = 0; doc < writer->max_doc(); ++doc) {
      auto bytes = store->get_document_bytes(doc);
      EXPECT_TRUE(bytes);
      auto decoded = decode_document(bytes->as_slice(), store->doc_store_version());
      EXPECT_TRUE(decoded);
      // A document that does not decode still takes its place as an empty one; the expectation
      // above has already failed the test, and later documents keep their index.
      docs.push_back(decoded ? *decoded : DocumentFields{});
    }
    return docs;
  }

  // Returns the encoded id of each document's length rather than the length itself. The lengths in
  // these tests are small enough for the two to agree: three tokens are expected as 3, a null row
  // as 0.
  std::vector<std::uint8_t> fieldnorm_ids(std::uint32_t field) const {
    auto norms = CompositeFile::open(*segment.open_read(SegmentComponent::FieldNorms));
    EXPECT_TRUE(norms);
    const FieldNormReader reader(*(**norms->open_read(field)).read_bytes());
    std::vector<std::uint8_t> out;
    for (DocId doc = 0; doc < writer->max_doc(); ++doc) out.push_back(reader.fieldnorm_id(doc));
    return out;
  }

  // T must be the type the column is held in, not the type of the Arrow array: a UInt8 column
  // written to u is read back as std::uint64_t. Exactly one column is expected under the name. The
  // inner vector is empty for a document without a value.
  template <typename T>
  std::vector<std::vector<T>> fast_values(const std::string& name) const {
    auto columnar = columnar::ColumnarReader::open(*segment.open_read(SegmentComponent::FastFields));
    EXPECT_TRUE(columnar);
    auto handles = (*columnar)->read_columns(name);
    EXPECT_TRUE(handles && handles->size() == 1);
    auto column = columnar::TypedColumn::open(handles->at(0));
    EXPECT_TRUE(column);
    const auto* typed = column->get_if<columnar::Column<T>>();
    EXPECT_NE(typed, nullptr) << name;
    std::vector<std::vector<T>> out;
    // EXPECT_NE does not stop the function, so the null check in the loop condition keeps a column
    // of the wrong type from being dereferenced; the result is then empty.
    for (DocId doc = 0; typed != nullptr && doc < writer->max_doc(); ++doc) out.push_back(typed->values_for_doc(doc));
    return out;
  }
};

// The builder is passed in ready made because some need arguments, such as a timestamp's unit and
// time zone. T is deduced from the vector, which is why callers spell out its full type instead of
// passing a bare braced list. A std::nullopt becomes a null slot.
template <typename Builder, typename T>
arrow::Array make_array(Builder builder, const std::vector<std::optional<T>>& values) {
  for (const auto& v : values) builder.append_optional(v);
  auto array = builder.finish();
  EXPECT_TRUE(array);
  return *array;
}

// Builds Utf8 arrays, the type the text and JSON column kinds accept; the refusal test uses
// LargeStringBuilder to get a string type they reject.
arrow::Array strings(const std::vector<std::optional<std::string>>& values) {
  return make_array(arrow::StringBuilder(), values);
}

// A batch of the given columns, named c0, c1, ...
arrow::RecordBatchPtr batch_of(const std::vector<arrow::Array>& columns) {
  std::vector<arrow::Field> fields;
  // The field type is taken from the array itself, so schema and columns agree whatever a test
  // passes in. Plans address columns by position, which makes the generated names irrelevant to
  // them.
  for (std::size_t i = 0; i < columns.size(); ++i) fields.emplace_back("c" + std::to_string(i), columns[i].type());
  auto batch = arrow::RecordBatch::make(arrow::make_schema(std::move(fields)), columns);
  EXPECT_TRUE(batch) << (batch ? "" : batch.error().chain());
  return *batch;
}

// Writes the most significant byte first, the byte order of numeric terms, so that comparing terms
// as bytes orders them by number. For 255 the result is seven zero bytes followed by 0xFF.
std::string be64(std::uint64_t v) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  return out;
}

using Docs = std::map<DocId, std::vector<std::uint32_t>>;
// Expected postings of one term: the given ids, each with an empty position list, matching what
// RamSegment::terms returns.
Docs docs(std::initializer_list<DocId> ids) {
  Docs out;
  for (DocId id : ids) out[id];
  return out;
}

// Three batches go to one writer, each with another unit for the same field, so document ids run
// on across batches: 90 s is document 0, the null is 1, -1500 ms is 2 and 1,234,567,891 ns is 3.
// Each value is then checked in its indexed, stored and fast form.
TEST(ArrowBatchWriter, TimestampsOfEveryUnitBecomeNanosecondDates) {
  RamSegment s = RamSegment::open();
  const std::vector<ColumnPlanEntry> plan = {{0, kDate, ColumnKind::DateNanos}};
  ASSERT_TRUE(write_record_batch(*s.writer, *batch_of({make_array(arrow::TimestampBuilder(arrow::TimeUnit::Second),
                                                                  std::vector<std::optional<std::int64_t>>{90, std::nullopt})}),
                                 plan));
  // The time zone must not move the value: -1500 ms is still expected as -1,500,000,000 ns. Being
  // negative and not a whole second, it also tells truncation toward zero (-1 s) from rounding
  // down (-2 s).
  ASSERT_TRUE(write_record_batch(
      *s.writer,
      *batch_of({make_array(arrow::TimestampBuilder(arrow::TimeUnit::Millisecond, "Europe/Paris"),
                            std::vector<std::optional<std::int64_t>>{-1500})}),
      plan));
  ASSERT_TRUE(write_record_batch(*s.writer, *batch_of({make_array(arrow::TimestampBuilder(arrow::TimeUnit::Nanosecond),
                                                                  std::vector<std::optional<std::int64_t>>{1'234'567'891})}),
                                 plan));
  ASSERT_EQ(s.writer->max_doc(), 4u);
  ASSERT_TRUE(finish_segment(*s.writer));

  // Indexed at whole seconds (truncated toward zero), stored exact, fast at the field's milliseconds.
  EXPECT_EQ(s.terms(kDate, RecordOption::Basic),
            (std::map<std::string, Docs>{{be64(90'000'000'000ULL ^ kSign), docs({0})},
                                         {be64(static_cast<std::uint64_t>(-1'000'000'000LL) ^ kSign), docs({2})},
                                         {be64(1'000'000'000ULL ^ kSign), docs({3})}}));
  const auto stored = s.stored();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0], (DocumentFields{{kDate, OwnedValue(DateTime{90'000'000'000})}}));
  // A null date leaves the field out of the stored document altogether, so no null value is kept;
  // a JSON column behaves differently.
  EXPECT_EQ(stored[1], DocumentFields{});
  EXPECT_EQ(stored[2], (DocumentFields{{kDate, OwnedValue(DateTime{-1'500'000'000})}}));
  EXPECT_EQ(stored[3], (DocumentFields{{kDate, OwnedValue(DateTime{1'234'567'891})}}));
  // Milliseconds are the precision set in test_schema. Document 3 loses its last 567,891 ns and
  // becomes 1,234,000,000, while documents 0 and 2 are whole milliseconds and stay exact.
  const auto fast = s.fast_values<columnar::DateTime>("date");
  ASSERT_EQ(fast.size(), 4u);
  EXPECT_EQ(fast[0], std::vector<columnar::DateTime>{{90'000'000'000}});
  EXPECT_TRUE(fast[1].empty());
  EXPECT_EQ(fast[2], std::vector<columnar::DateTime>{{-1'500'000'000}});
  EXPECT_EQ(fast[3], std::vector<columnar::DateTime>{{1'234'000'000}});
}

// The columns use Arrow types narrower than the 64-bit fields, with values at the edge: 255 must
// not turn negative and -128 must keep its sign when widened. -1.5f and 0.25f are exact in binary,
// so the comparison as double needs no tolerance.
TEST(ArrowBatchWriter, NarrowNumbersAreWidened) {
  RamSegment s = RamSegment::open();
  const std::vector<ColumnPlanEntry> plan = {
      {0, kU64, ColumnKind::U64}, {1, kF64, ColumnKind::F64}, {2, kI64, ColumnKind::I64}, {3, kFlag, ColumnKind::Bool}};
  auto batch = batch_of({make_array(arrow::UInt8Builder(), std::vector<std::optional<std::uint8_t>>{255, std::nullopt}),
                         make_array(arrow::Float32Builder(), std::vector<std::optional<float>>{-1.5f, 0.25f}),
                         make_array(arrow::Int8Builder(), std::vector<std::optional<std::int8_t>>{-128, 7}),
                         make_array(arrow::BooleanBuilder(), std::vector<std::optional<bool>>{std::nullopt, true})});
  ASSERT_TRUE(write_record_batch(*s.writer, *batch, plan));
  ASSERT_TRUE(finish_segment(*s.writer));

  // The null in row 1 adds no term. Were it read as a zero, be64(0) would appear here with
  // document 1.
  EXPECT_EQ(s.terms(kU64, RecordOption::Basic), (std::map<std::string, Docs>{{be64(255), docs({0})}}));
  EXPECT_EQ(s.terms(kI64, RecordOption::Basic),
            (std::map<std::string, Docs>{{be64(static_cast<std::uint64_t>(-128LL) ^ kSign), docs({0})},
                                         {be64(7 ^ kSign), docs({1})}}));
  EXPECT_EQ(s.terms(kFlag, RecordOption::Basic), (std::map<std::string, Docs>{{be64(1), docs({1})}}));
  // A null row is left out of its document's values and count; the fieldnorm counts only values.
  EXPECT_EQ(s.stored(), (std::vector<DocumentFields>{
                            {{kU64, OwnedValue(std::uint64_t{255})}, {kF64, OwnedValue(-1.5)}, {kI64, OwnedValue(std::int64_t{-128})}},
                            {{kF64, OwnedValue(0.25)}, {kI64, OwnedValue(std::int64_t{7})}, {kFlag, OwnedValue(true)}}}));
  // The u field is set up with fieldnorms, and a single number counts as length 1, a null as 0.
  EXPECT_EQ(s.fieldnorm_ids(kU64), (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(s.fast_values<std::uint64_t>("u"), (std::vector<std::vector<std::uint64_t>>{{255}, {}}));
  EXPECT_EQ(s.fast_values<double>("f"), (std::vector<std::vector<double>>{{-1.5}, {0.25}}));
}

// Runs the same four shapes of row (text, empty text, null, repeated text) through a tokenized and
// a raw column, because the two treat the empty text differently.
TEST(ArrowBatchWriter, TextColumnsKeepPositionsPerRowAndEmptyValues) {
  RamSegment s = RamSegment::open();
  const std::vector<ColumnPlanEntry> plan = {{0, kBody, ColumnKind::TextTokenized}, {1, kKey, ColumnKind::StringIndexed}};
  auto batch = batch_of({strings({"one two three", "", std::nullopt, "two"}), strings({"K 1", "", std::nullopt, "K 1"})});
  ASSERT_TRUE(write_record_batch(*s.writer, *batch, plan));
  ASSERT_TRUE(finish_segment(*s.writer));

  // Each row's positions start at 0 again.
  EXPECT_EQ(s.terms(kBody, RecordOption::WithFreqsAndPositions),
            (std::map<std::string, Docs>{{"one", docs({0})}, {"three", docs({0})}, {"two", docs({0, 3})}}));
  // Tokenizing the empty text yields no token, so in this field row 1 has length 0 just like the
  // null in row 2; the raw field tells the two apart.
  EXPECT_EQ(s.fieldnorm_ids(kBody), (std::vector<std::uint8_t>{3, 0, 0, 1}));
  // The raw text is one term; the empty text is the term without value bytes and has length 1.
  EXPECT_EQ(s.terms(kKey, RecordOption::Basic), (std::map<std::string, Docs>{{"", docs({1})}, {"K 1", docs({0, 3})}}));
  EXPECT_EQ(s.fieldnorm_ids(kKey), (std::vector<std::uint8_t>{1, 1, 0, 1}));
  // The stored document keeps an empty text and a null distinct: row 1 holds both fields with
  // empty strings, row 2 holds no field.
  EXPECT_EQ(s.stored(), (std::vector<DocumentFields>{{{kBody, OwnedValue("one two three")}, {kKey, OwnedValue("K 1")}},
                                                     {{kBody, OwnedValue("")}, {kKey, OwnedValue("")}},
                                                     {},
                                                     {{kBody, OwnedValue("two")}, {kKey, OwnedValue("K 1")}}}));
}

// slice(2, 3) covers elements 2 to 4 of each array, so the rows are (null, true, "c"), (4, null,
// null) and (5, true, "e"). Both the values and the null flags have to be read from the offset.
// Booleans and null flags are bit-packed in Arrow, so an offset of 2 falls inside a byte. Ignoring
// it would give 1, 2, null for the first column.
TEST(ArrowBatchWriter, SlicedArraysAreReadFromTheirOffset) {
  const auto u = make_array(arrow::UInt32Builder(), std::vector<std::optional<std::uint32_t>>{1, 2, std::nullopt, 4, 5, 6, 7, 8, 9, 10});
  const auto flags = make_array(arrow::BooleanBuilder(),
                                std::vector<std::optional<bool>>{true, false, true, std::nullopt, true, false, true, false, true, true});
  const auto text = strings({"a", "b", "c", std::nullopt, "e", "f", "g", "h", "i", "j"});
  const std::vector<ColumnPlanEntry> plan = {{0, kU64, ColumnKind::U64}, {1, kFlag, ColumnKind::Bool}, {2, kKey, ColumnKind::StringIndexed}};
  RamSegment s = RamSegment::open();
  ASSERT_TRUE(write_record_batch(*s.writer, *batch_of({u.slice(2, 3), flags.slice(2, 3), text.slice(2, 3)}), plan));
  ASSERT_TRUE(finish_segment(*s.writer));
  EXPECT_EQ(s.stored(), (std::vector<DocumentFields>{
                            {{kFlag, OwnedValue(true)}, {kKey, OwnedValue("c")}},
                            {{kU64, OwnedValue(std::uint64_t{4})}},
                            {{kU64, OwnedValue(std::uint64_t{5})}, {kFlag, OwnedValue(true)}, {kKey, OwnedValue("e")}}}));
  EXPECT_EQ(s.terms(kKey, RecordOption::Basic), (std::map<std::string, Docs>{{"c", docs({0})}, {"e", docs({2})}}));
}

TEST(ArrowBatchWriter, JsonRowsAreObjectsOrNull) {
  // The loop runs 126 times and the innermost {} adds one level, which gives 127 nested objects
  // and 126 closing braces to append after it.
  std::string deep_ok;
  for (int i = 1; i < 127; ++i) deep_ok += "{\"a\":";
  deep_ok += "{}" + std::string(126, '}');  // 127 levels
  const std::vector<std::optional<std::string>> rows = {
      "{}", "{ }", R"({"b":1,"a":2})", std::nullopt, " \n{\"n\":{\"z\":-1,\"y\":2.5}} ", deep_ok};
  RamSegment s = RamSegment::open();
  ASSERT_TRUE(write_record_batch(*s.writer, *batch_of({strings(rows)}), std::vector<ColumnPlanEntry>{{0, kAttrs, ColumnKind::JSON}}));
  ASSERT_TRUE(finish_segment(*s.writer));

  const auto stored = s.stored();
  ASSERT_EQ(stored.size(), rows.size());
  // A null row in a JSON column is stored as the field with a null value, whereas the other kinds
  // leave the field out.
  EXPECT_EQ(stored[3], (DocumentFields{{kAttrs, OwnedValue()}}));
  // an object without members, however written, is kept apart from a row without one
  for (std::size_t row : {0, 1}) EXPECT_EQ(stored[row], (DocumentFields{{kAttrs, OwnedValue(OwnedObject{})}})) << row;
  // The top level sorted; nested objects as written.
  EXPECT_EQ(stored[2], (DocumentFields{{kAttrs, OwnedValue(OwnedObject{{"a", OwnedValue(std::uint64_t{2})},
                                                                         {"b", OwnedValue(std::uint64_t{1})}})}}));
  // z stays ahead of y in the nested object. The number types show as well: -1 is held as a signed
  // integer and 2.5 as a double, while the non-negative numbers of row 2 are unsigned.
  EXPECT_EQ(stored[4], (DocumentFields{{kAttrs, OwnedValue(OwnedObject{{"n", OwnedValue(OwnedObject{
                                                                                  {"z", OwnedValue(std::int64_t{-1})},
                                                                                  {"y", OwnedValue(2.5)}})}})}}));
  // Checks just that the deepest accepted row came back as an object; its nesting is not compared.
  EXPECT_TRUE(stored[5][0].second.get_if<OwnedObject>() != nullptr);

  // Only rows with members are indexed: the keys a (u64 code 'u') and b, and the nested n.z / n.y.
  std::set<DocId> indexed;
  for (const auto& [term, by_doc] : s.terms(kAttrs, RecordOption::WithFreqsAndPositions)) {
    for (const auto& [doc, positions] : by_doc) indexed.insert(doc);
  }
  // Document 5 has members but is absent: its innermost object is empty, so there is no leaf value
  // to make a term from.
  EXPECT_EQ(indexed, (std::set<DocId>{2, 4}));
}

// A row the index cannot keep as written refuses its whole batch before anything is recorded, naming
// the column and the row: text that is no JSON (empty text too), JSON that is no object, an object
// nested too deep, a key repeated in an object at any level (one member per key is kept).
TEST(ArrowBatchWriter, JsonRowsThatAreNoObjectRefuseTheBatch) {
  // 128 wrapping objects around an inner {} give 129 levels, against the 127 that
  // JsonRowsAreObjectsOrNull sees accepted.
  std::string deep;
  for (int i = 0; i < 128; ++i) deep += "{\"a\":";
  deep += "{}" + std::string(128, '}');
  const struct {
    std::string text;
    const char* problem;
  } cases[] = {
      {"", "the text is not JSON"},
      {"not json", "the text is not JSON"},
      {"{\"a\":1} x", "the text is not JSON"},
      {"[1]", "the value is not a JSON object"},
      {"\"text\"", "the value is not a JSON object"},
      {deep, "the text is not JSON"},
      {R"({"b":1,"a":2,"a":3})", "the key \"a\" is repeated in an object"},
      {R"({"n":{"z":-1,"y":2.5,"z":"t"}})", "the key \"z\" is repeated in an object"},
      {R"({"l":[{"k":1},{"k":2,"k":3}]})", "the key \"k\" is repeated in an object"},
  };
  // Each case gets a fresh segment, so the checks on the writer's state speak for that one
  // refusal.
  for (const auto& c : cases) {
    RamSegment s = RamSegment::open();
    // The bad text comes last, after a valid row and a null, so a writer that recorded rows while
    // parsing would have kept the first. It has index 2 and is reported as row 3, because the
    // message counts from 1.
    const std::vector<std::optional<std::string>> rows = {"{\"ok\":1}", std::nullopt, c.text};
    auto written = write_record_batch(*s.writer, *batch_of({strings(rows)}),
                                      std::vector<ColumnPlanEntry>{{0, kAttrs, ColumnKind::JSON}});
    ASSERT_FALSE(written) << c.text;
    const std::string text = written.error().text();
    // The name in the message is that of the field, attrs; the Arrow column itself is called c0.
    EXPECT_NE(text.find("JSON object column 'attrs', row 3 of the batch: " + std::string(c.problem)), std::string::npos)
        << text;
    EXPECT_EQ(s.writer->max_doc(), 0u);
    // A refusal is not a failure: the writer stays usable, unlike after the error in
    // FailureAfterTheChecksLeavesTheWriterFailed.
    EXPECT_FALSE(s.writer->failed());
  }
}

// Every refusal happens before a row is recorded: the writer afterwards builds the same segment as
// one that never saw the refused batch.
TEST(ArrowBatchWriter, RefusedBatchesChangeNothing) {
  const auto ints = make_array(arrow::Int64Builder(), std::vector<std::optional<std::int64_t>>{1});
  const auto large = make_array(arrow::LargeStringBuilder(), std::vector<std::optional<std::string>>{"a"});
  const auto text = strings({"a"});
  const auto small_ints = make_array(arrow::UInt8Builder(), std::vector<std::optional<std::uint8_t>>{1});
  // The leading null makes the range check look beyond the first row, and gives the array two
  // rows, the length of the good column it is paired with.
  const auto seconds = [](std::int64_t v) {
    return make_array(arrow::TimestampBuilder(arrow::TimeUnit::Second), std::vector<std::optional<std::int64_t>>{std::nullopt, v});
  };
  const auto pair = [&](const arrow::Array& a) {
    // A good column first, so that a late check would leave its rows behind.
    return std::vector<arrow::Array>{make_array(arrow::UInt64Builder(), std::vector<std::optional<std::uint64_t>>{5, 6}), a};
  };
  struct Case {
    std::vector<arrow::Array> columns;
    ColumnPlanEntry entry;
    std::string message;
  };
  // The integer division gives 9,223,372,036 s. One second more is 9,223,372,037,000,000,000 ns,
  // above the 64-bit maximum of 9,223,372,036,854,775,807; the negative side overflows in the same
  // way.
  const std::int64_t max_seconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // Each case holds the columns of a batch, the plan entry to be refused and a part of the
  // expected message. Most fail on the array's type, two on a value and the last on a column index
  // beyond the batch.
  const std::vector<Case> cases = {
      {{ints}, {0, kU64, ColumnKind::U64}, "U64 field requires UInt8/16/32/64Array, got Int64"},
      {{large}, {0, kKey, ColumnKind::StringIndexed}, "StringIndexed column must be StringArray"},
      {{large}, {0, kBody, ColumnKind::TextTokenized}, "TextTokenized column must be StringArray"},
      {{large}, {0, kAttrs, ColumnKind::JSON}, "JSON column must be StringArray"},
      {{text}, {0, kDate, ColumnKind::DateNanos}, "DateNanos field requires Timestamp(Nano/Micro/Milli/Second)Array, got Utf8"},
      {{small_ints}, {0, kI64, ColumnKind::I64}, "I64 field requires Int8/16/32/64Array, got UInt8"},
      {{ints}, {0, kF64, ColumnKind::F64}, "F64 field requires Float32/64Array, got Int64"},
      {{small_ints}, {0, kFlag, ColumnKind::Bool}, "Bool column must be BooleanArray"},
      {pair(seconds(max_seconds + 1)), {1, kDate, ColumnKind::DateNanos}, "DateNanos value out of range in field 'date'"},
      {pair(seconds(-max_seconds - 1)), {1, kDate, ColumnKind::DateNanos}, "DateNanos value out of range in field 'date'"},
      {{text}, {1, kKey, ColumnKind::StringIndexed}, "column plan refers to column 1 of a batch of 1 columns"},
  };
  const std::vector<ColumnPlanEntry> good_plan = {{0, kU64, ColumnKind::U64}};
  const auto good = batch_of({make_array(arrow::UInt64Builder(), std::vector<std::optional<std::uint64_t>>{1, 2})});

  // The reference segment sees just the good batch. It is compared at the end with the segment
  // whose writer has first gone through all the refusals.
  RamSegment clean = RamSegment::open();
  ASSERT_TRUE(write_record_batch(*clean.writer, *good, good_plan));
  ASSERT_TRUE(finish_segment(*clean.writer));

  // One writer is shared by all cases, so anything a refused batch left behind would carry over
  // into the final comparison of files.
  RamSegment s = RamSegment::open();
  for (const Case& c : cases) {
    std::vector<ColumnPlanEntry> plan;
    // With two columns, the valid u64 column is planned first and the offending one second; cases
    // with a single column use their own entry alone.
    if (c.columns.size() == 2) plan.push_back({0, kU64, ColumnKind::U64});
    plan.push_back(c.entry);
    auto st = write_record_batch(*s.writer, *batch_of(c.columns), plan);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().kind(), QuarrixErrorKind::InvalidArgument);
    EXPECT_NE(st.error().text().find(c.message), std::string::npos) << st.error().text();
    EXPECT_EQ(s.writer->max_doc(), 0u);
    EXPECT_FALSE(s.writer->failed());
  }
  // The largest seconds that fit are taken.
  RamSegment edge = RamSegment::open();
  // -max_seconds fits as well, at -9,223,372,036,000,000,000 ns. These batches go to a writer of
  // their own so that s holds nothing but the good batch.
  EXPECT_TRUE(write_record_batch(*edge.writer, *batch_of({seconds(max_seconds)}), {{{0, kDate, ColumnKind::DateNanos}}}));
  EXPECT_TRUE(write_record_batch(*edge.writer, *batch_of({seconds(-max_seconds)}), {{{0, kDate, ColumnKind::DateNanos}}}));

  ASSERT_TRUE(write_record_batch(*s.writer, *good, good_plan));
  ASSERT_TRUE(finish_segment(*s.writer));
  for (SegmentComponent component : kAllSegmentComponents) {
    EXPECT_EQ(s.file(component), clean.file(component)) << static_cast<int>(component);
  }
}

// Provokes an error that the checks made up front cannot foresee, one that comes while rows are
// being recorded. The writer cannot undo a partial write, so from then on it has to refuse every
// way of going on that is tried here: another batch, a single document and finishing.
TEST(ArrowBatchWriter, FailureAfterTheChecksLeavesTheWriterFailed) {
  RamSegment s = RamSegment::open();
  // A fieldnorm already recorded further on makes pass 1 fail at its first row.
  ASSERT_TRUE(s.writer->fieldnorms().register_fieldnorm(5, kU64, 1));
  const std::vector<ColumnPlanEntry> plan = {{0, kU64, ColumnKind::U64}};
  const auto batch = batch_of({make_array(arrow::UInt64Builder(), std::vector<std::optional<std::uint64_t>>{1, 2})});
  ASSERT_FALSE(write_record_batch(*s.writer, *batch, plan));
  EXPECT_TRUE(s.writer->failed());
  EXPECT_EQ(s.writer->max_doc(), 0u);

  // The later calls must give this fixed refusal, not repeat the fieldnorm error that caused the
  // failure.
  const std::string refusal = failed_writer_error().text();
  auto again = write_record_batch(*s.writer, *batch, plan);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), refusal);
  auto doc = s.writer->add_document(0, DocumentFields{{kU64, OwnedValue(std::uint64_t{1})}});
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().text(), refusal);
  auto finished = finish_segment(*s.writer);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().text(), refusal);
}

// Rows of every kind, nulls and empty values included, once as batches after 25 documents added one at a
// time and once as documents: the two segments are the same files.
TEST(ArrowBatchWriter, BatchesBuildTheSegmentThatDocumentsBuild) {
  // The fixed seed makes every run use the same rows, so a mismatch can be reproduced.
  std::mt19937 rng(23);
  // Replaces about one value in five with a null. The argument is evaluated before the call, so
  // its random draws are used up even when the result is null.
  const auto maybe = [&](auto value) -> std::optional<decltype(value)> {
    if (rng() % 5 == 0) return std::nullopt;
    return value;
  };
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "", "Ünïcode", "x-y"};
  struct Row {
    std::optional<std::int64_t> millis;
    std::optional<std::uint16_t> u;
    std::optional<double> f;
    std::optional<std::string> key, body, json;
    std::optional<std::int32_t> i;
    std::optional<bool> flag;
  };
  std::vector<Row> rows;
  for (int r = 0; r < 25 + 600; ++r) {
    Row row;
    // Covers -2,000,000,000 to 1,999,999,999 ms, about 23 days on either side of the epoch. The
    // cast to a signed type has to come before the subtraction, which would otherwise wrap around.
    row.millis = maybe(static_cast<std::int64_t>(rng() % 4'000'000'000ULL) - 2'000'000'000);
    // Values of 65,536 and more wrap when cast to 16 bits (65,536 becomes 0), which is harmless
    // here since both paths start from the wrapped number.
    row.u = maybe(static_cast<std::uint16_t>(rng() % 70000));
    // Multiples of 1/8 from -125 to 124.875, all exact in binary.
    row.f = maybe(static_cast<double>(static_cast<int>(rng() % 2000) - 1000) / 8);
    row.key = maybe(words[rng() % words.size()]);
    std::string body;
    // Between 0 and 11 words, each followed by a space. Zero words give an empty body, and the
    // empty word gives runs of spaces.
    for (int w = static_cast<int>(rng() % 12); w > 0; --w) body += words[rng() % words.size()] + " ";
    row.body = maybe(body);
    row.json = maybe("{\"k\":" + std::to_string(rng() % 5) + ",\"t\":\"" + words[rng() % words.size()] + " w\"}");
    // Overrides the value chosen above, a null included, so that objects without members turn up
    // often enough.
    if (rng() % 7 == 0) row.json = "{}";
    row.i = maybe(static_cast<std::int32_t>(rng()) );
    row.flag = maybe(rng() % 2 == 0);
    rows.push_back(row);
  }
  // Builds the document that a batch row stands for. Fields are appended in the order of the plan
  // below, because the stored document follows it and another order would give a different store
  // file. The attrs field is added even for a null row, which matches what the batch writer
  // stores.
  const auto as_doc = [&](const Row& row) {
    DocumentFields d;
    if (row.millis) d.emplace_back(kDate, OwnedValue(DateTime{*row.millis * 1'000'000}));
    if (row.u) d.emplace_back(kU64, OwnedValue(std::uint64_t{*row.u}));
    if (row.f) d.emplace_back(kF64, OwnedValue(*row.f));
    if (row.key) d.emplace_back(kKey, OwnedValue(*row.key));
    if (row.body) d.emplace_back(kBody, OwnedValue(*row.body));
    // The per-document path sees the object the batch writer parses (or null).
    OwnedValue json;
    if (row.json && *row.json == "{}") json = OwnedValue(OwnedObject{});
    if (row.json && *row.json != "{}") {
      // Cuts the values out by position, relying on the exact text built above. In
      // {"k":3,"t":"beta w"} the digit is at index 5 and the second value starts at 12; with the
      // two closing characters, 14 of the 20 are not part of it, leaving 6. This works because k
      // has a single digit and no word needs escaping.
      const std::string k = row.json->substr(5, 1);
      const std::string t = row.json->substr(12, row.json->size() - 14);
      json = OwnedValue(OwnedObject{{"k", OwnedValue(std::uint64_t(std::stoi(k)))}, {"t", OwnedValue(t)}});
    }
    d.emplace_back(kAttrs, std::move(json));
    if (row.i) d.emplace_back(kI64, OwnedValue(std::int64_t{*row.i}));
    if (row.flag) d.emplace_back(kFlag, OwnedValue(*row.flag));
    return d;
  };
  // Plan order differs from the field order; the stored document follows the plan.
  const std::vector<ColumnPlanEntry> plan = {
      {0, kDate, ColumnKind::DateNanos}, {1, kU64, ColumnKind::U64},      {2, kF64, ColumnKind::F64},
      {3, kKey, ColumnKind::StringIndexed}, {4, kBody, ColumnKind::TextTokenized}, {5, kAttrs, ColumnKind::JSON},
      {6, kI64, ColumnKind::I64},           {7, kFlag, ColumnKind::Bool}};
  // Turns the half-open range of rows [from, to) into one batch. The builder types are those of
  // Row, so u and i are widened by the writer on this path. Equal bounds give a batch with eight
  // columns and no rows.
  const auto batch_rows = [&](std::size_t from, std::size_t to) {
    arrow::TimestampBuilder millis(arrow::TimeUnit::Millisecond);
    arrow::UInt16Builder u;
    arrow::Float64Builder f;
    arrow::StringBuilder key, body, json;
    arrow::Int32Builder i;
    arrow::BooleanBuilder flag;
    for (std::size_t r = from; r < to; ++r) {
      millis.append_optional(rows[r].millis);
      u.append_optional(rows[r].u);
      f.append_optional(rows[r].f);
      key.append_optional(rows[r].key);
      body.append_optional(rows[r].body);
      json.append_optional(rows[r].json);
      i.append_optional(rows[r].i);
      flag.append_optional(rows[r].flag);
    }
    // The order of the arrays sets the column indexes and has to agree with those in plan.
    return batch_of({*millis.finish(), *u.finish(), *f.finish(), *key.finish(), *body.finish(), *json.finish(),
                     *i.finish(), *flag.finish()});
  };

  RamSegment by_docs = RamSegment::open();
  RamSegment by_batches = RamSegment::open();
  for (std::size_t r = 0; r < rows.size(); ++r) ASSERT_TRUE(by_docs.writer->add_document(r, as_doc(rows[r])));
  // The first 25 rows take the per-document path here too, so the batches start at document 25 and
  // any id counted from the start of the batch would show.
  for (std::size_t r = 0; r < 25; ++r) ASSERT_TRUE(by_batches.writer->add_document(r, as_doc(rows[r])));
  ASSERT_TRUE(write_record_batch(*by_batches.writer, *batch_rows(25, 35), plan));
  EXPECT_EQ(by_batches.writer->max_doc(), 35u);
  // The fast field writer keeps its own document count, which has to move along with max_doc even
  // where the last rows of a batch are null.
  EXPECT_EQ(by_batches.writer->fast_fields().num_docs(), 35u);
  ASSERT_TRUE(write_record_batch(*by_batches.writer, *batch_rows(35, 35), plan));  // empty batch
  // The remaining 590 rows follow in one batch, after one of 10 rows and an empty one, so the
  // result must not depend on how rows are divided into batches.
  ASSERT_TRUE(write_record_batch(*by_batches.writer, *batch_rows(35, rows.size()), plan));
  ASSERT_EQ(by_batches.writer->max_doc(), rows.size());
  ASSERT_TRUE(finish_segment(*by_docs.writer));
  ASSERT_TRUE(finish_segment(*by_batches.writer));

  // Comparing the decoded documents first gives a readable difference if the stores disagree; the
  // loop then compares each component byte for byte.
  EXPECT_EQ(by_batches.stored(), by_docs.stored());
  for (SegmentComponent component : kAllSegmentComponents) {
    EXPECT_EQ(by_batches.file(component), by_docs.file(component)) << static_cast<int>(component);
  }
}

}  // namespace
}  // namespace quarrix
