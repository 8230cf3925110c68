// The contents of result columns: stored values, their JSON text, fast-field columns against stored
// ones, and the errors of corrupt or unsupported input.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <cstring>
#include <random>

#include "quarrix-extension/quarrix-client/src/arrow_builder/column_batches.hpp"
#include "quarrix-extension/quarrix-client/src/arrow_builder/fast_field_columns.hpp"
#include "quarrix-extension/quarrix-client/src/arrow_builder/stored_columns.hpp"
#include "quarrix-extension/quarrix-client/src/arrow_builder/var_column_builder.hpp"
#include "quarrix-extension/quarrix-client/src/stream/arrow_schema.hpp"
#include "quarrix-extension/quarrix-client/src/stream/batch_reader.hpp"
#include "quarrix-extension/quarrix-client/src/stream/stored_documents.hpp"
#include "quarrix-extension/quarrix-client/src/stream/tests/result_index.hpp"
#include "platform/text/utf8.hpp"
#include "quarrix/columnar/reader/typed_column.hpp"
#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/sstable/sstable_dictionary.hpp"
#include "quarrix/src/query/all_query.hpp"

namespace quarrix::client {
namespace {

namespace arrow = plat::arrow;
using testing::ResultIndex;
using Names = std::optional<std::vector<std::string>>;

// Every row of every batch, one text per batch column joined by " | " per row.
std::vector<std::string> rows_of(QuarrixBatchReader& reader) {
  // An error ends the loop as a recorded failure, and the rows read before it are returned. Rows
  // are gathered without regard to batch borders, so readers that cut their batches differently
  // can be compared.
  std::vector<std::string> rows;
  for (;;) {
    auto batch = reader.next_batch();
    if (!batch) {
      ADD_FAILURE() << batch.error().text();
      break;
    }
    if (*batch == nullptr) break;
    for (std::int64_t r = 0; r < (*batch)->num_rows(); ++r) {
      std::string row;
      for (std::size_t c = 0; c < (*batch)->num_columns(); ++c) {
        // A slice of one element prints with its brackets, so a row reads like `[7] | ["first"]`,
        // and a null shows as `[null]`, distinct from an empty text.
        row += (c == 0 ? "" : " | ") + (*batch)->column(c).slice(r, 1).to_string();
      }
      rows.push_back(row);
    }
  }
  return rows;
}

// Reads the projection to its end without a limit, letting the reader choose between fast fields
// and stored documents. Throws if the reader can't be created, because ASSERT macros can't be used
// in a function that returns a value.
std::vector<std::string> read_rows(const Searcher& searcher, Names projection) {
  auto reader = QuarrixBatchReader::create(searcher, AllQuery(), projection, std::nullopt, false, false);
  if (!reader) throw std::runtime_error(reader.error().text());
  return rows_of(*reader);
}

Bytes bytes_of(const std::string& s) { return Bytes{std::vector<std::uint8_t>(s.begin(), s.end())}; }

// One document fills each column, one has a title alone, and one has an empty object, so values,
// nulls and the JSON text of `meta` are checked together.
TEST(ResultColumns, StoredValuesByColumnType) {
  ResultIndex index;
  std::vector<DocumentFields> docs(3);
  // Keys are out of order and `b` occurs twice. The expected text has them sorted, with the later
  // `b` of -3 in place of 1, and the date inside the object becomes null.
  OwnedObject object;
  object.emplace_back("b", OwnedValue(std::uint64_t{1}));
  object.emplace_back("a", OwnedValue(OwnedArray{OwnedValue("x\n\"y"), OwnedValue(2.0)}));
  object.emplace_back("b", OwnedValue(std::int64_t{-3}));
  object.emplace_back("d", OwnedValue(DateTime::from_timestamp_nanos(5)));
  // `size` and `title` are given twice. A column has room for one value per row and takes the
  // first, so 7 and "first" are expected.
  docs[0] = {{testing::kSize, OwnedValue(std::uint64_t{7})},
             {testing::kSize, OwnedValue(std::uint64_t{8})},
             {testing::kTitle, OwnedValue("first")},
             {testing::kTitle, OwnedValue("second")},
             {testing::kDelta, OwnedValue(std::int64_t{-4})},
             {testing::kRatio, OwnedValue(0.5)},
             {testing::kFlag, OwnedValue(true)},
             {testing::kWhen, OwnedValue(DateTime::from_timestamp_nanos(1'500'000'000'123))},
             {testing::kBlob, OwnedValue(bytes_of("ab"))},
             {testing::kMeta, OwnedValue(std::move(object))},
             {testing::kNote, OwnedValue(std::uint64_t{9})}};
  docs[1] = {{testing::kTitle, OwnedValue("only")}};
  // An empty object is a value: it must come out as "{}", while a document without `meta` gives
  // null.
  docs[2] = {{testing::kMeta, OwnedValue(OwnedObject{})}, {testing::kNote, OwnedValue(std::uint64_t{1})}};
  index.add_segment(docs);
  const Searcher searcher = index.searcher();
  const Names all{{"size", "title", "delta", "ratio", "flag", "when", "blob", "meta", "note"}};
  // Array printing quotes the JSON text once more, so a quote inside `meta` appears as \" and one
  // that JSON has already escaped as \\\".
  const std::vector<std::string> expected = {
      R"([7] | ["first"] | [-4] | [0.5] | [true] | [1500000000123] | ["ab"] | )"
      R"(["{\"a\":[\"x\\n\\\"y\",2.0],\"b\":-3,\"d\":null}"] | [9])",
      "[null] | [\"only\"] | [null] | [null] | [null] | [null] | [null] | [null] | [null]",
      "[null] | [null] | [null] | [null] | [null] | [null] | [null] | [\"{}\"] | [1]",
  };
  EXPECT_EQ(read_rows(searcher, all), expected);
}

// Random documents read once from the fast fields and once from the stored documents (the stored
// path is forced by one extra stored-only column, left out of the comparison).
TEST(ResultColumns, FastAndStoredColumnsAgreeOnRandomIndexes) {
  std::mt19937_64 rng(23);
  for (int round = 0; round < 4; ++round) {
    ResultIndex index;
    // One to three segments of 1 to 3000 documents, so some rounds cross batch and segment borders
    // and others stay within one batch.
    const int segments = 1 + static_cast<int>(rng() % 3);
    for (int s = 0; s < segments; ++s) {
      std::vector<DocumentFields> docs(1 + rng() % 3000);
      std::vector<DocId> deleted;
      for (std::size_t d = 0; d < docs.size(); ++d) {
        // True three times out of four, leaving gaps in each column that both paths have to turn
        // into nulls.
        auto maybe = [&] { return rng() % 4 != 0; };
        DocumentFields& doc = docs[d];
        if (maybe()) doc.emplace_back(testing::kTitle, OwnedValue("title é " + std::to_string(rng() % 500)));
        if (maybe()) doc.emplace_back(testing::kId, OwnedValue("id-" + std::to_string(d) + "-" + std::to_string(s)));
        if (maybe()) doc.emplace_back(testing::kSize, OwnedValue(std::uint64_t{rng()}));
        if (maybe()) doc.emplace_back(testing::kDelta, OwnedValue(static_cast<std::int64_t>(rng())));
        if (maybe()) doc.emplace_back(testing::kRatio, OwnedValue(static_cast<double>(rng() % 100000) / 7.0));
        if (maybe()) doc.emplace_back(testing::kFlag, OwnedValue(rng() % 2 == 0));
        if (maybe()) {
          doc.emplace_back(testing::kWhen,
                           OwnedValue(DateTime::from_timestamp_nanos(static_cast<std::int64_t>(rng() % (1ULL << 62)))));
        }
        if (maybe()) doc.emplace_back(testing::kBlob, OwnedValue(bytes_of("b" + std::to_string(rng() % 50))));
        // Set on every document but kept out of `fast_names`; adding it to the projection later is
        // what forces the stored path.
        doc.emplace_back(testing::kNote, OwnedValue(std::uint64_t{d}));
        // About one document in ten is deleted; both paths must leave out the same ones.
        if (rng() % 10 == 0) deleted.push_back(static_cast<DocId>(d));
      }
      index.add_segment(docs, deleted);
    }
    const Searcher searcher = index.searcher();
    const std::vector<std::string> fast_names = {"title", "id", "size", "delta", "ratio", "flag", "when", "blob"};
    auto fast = QuarrixBatchReader::create(searcher, AllQuery(), fast_names, std::nullopt, false, false);
    ASSERT_TRUE(fast);
    // These two mode checks guard the test itself: if both readers took the same path, the
    // comparison would prove nothing.
    ASSERT_TRUE(fast->fast_field_mode());
    std::vector<std::string> with_note = fast_names;
    with_note.push_back("note");
    auto stored = QuarrixBatchReader::create(searcher, AllQuery(), with_note, std::nullopt, false, false);
    ASSERT_TRUE(stored);
    ASSERT_FALSE(stored->fast_field_mode());
    auto fast_rows = rows_of(*fast);
    auto stored_rows = rows_of(*stored);
    // Must hold before the loop, which uses the index of a fast row for the stored rows as well.
    ASSERT_EQ(fast_rows.size(), stored_rows.size());
    for (std::size_t r = 0; r < fast_rows.size(); ++r) {
      // `note` is the last column and prints as a bare number, so the last " | " is the separator
      // in front of it. Cutting there leaves the columns both readers have.
      ASSERT_EQ(fast_rows[r], stored_rows[r].substr(0, stored_rows[r].rfind(" | "))) << "round " << round << " row " << r;
    }
    // A short read looks its terms up one by one instead of reading whole dictionaries.
    auto few = QuarrixBatchReader::create(searcher, AllQuery(), fast_names, 7, false, false);
    ASSERT_TRUE(few);
    auto few_rows = rows_of(*few);
    // A small random index may have fewer than 7 live documents, in which case the limit is not
    // reached.
    ASSERT_EQ(few_rows.size(), std::min<std::size_t>(7, fast_rows.size()));
    EXPECT_TRUE(std::equal(few_rows.begin(), few_rows.end(), fast_rows.begin())) << "round " << round;
  }
}

// A text or bytes fast column built the plain way: each document's first ordinal looked up alone
// in the dictionary.
arrow::Array lookups_one_by_one(const SegmentReader& segment, const std::string& name, columnar::ColumnType kind,
                                std::span<const DocId> docs) {
  // Text and bytes columns are both dictionary-encoded and go through the same lookup; they differ
  // in the Arrow type of the result and in the UTF-8 check below.
  const bool text = kind == columnar::ColumnType::Str;
  VarColumnBuilder builder(text ? arrow::utf8() : arrow::binary());
  auto handle = segment.fast_fields().column_handles(name, kind);
  // EXPECT is used since the function returns a value, so a failure here is recorded but does not
  // stop the lookups.
  EXPECT_TRUE(handle && *handle);
  auto typed = columnar::TypedColumn::open(**handle);
  EXPECT_TRUE(typed);
  const auto& column = *typed->get_if<columnar::DictionaryColumn>();
  const auto& ordinals = column.ordinal_column();
  std::vector<std::uint8_t> term;
  for (const DocId doc : docs) {
    // The index maps a document to a half-open range of value positions. An empty range means the
    // document has no value; with several values, `start` picks the first.
    const auto [start, end] = ordinals.index.row_range(doc);
    if (start >= end || start >= ordinals.values->num_rows()) {
      builder.append_null();
      continue;
    }
    auto found = column.dictionary()->ord_to_term(ordinals.values->get_val(start), term);
    EXPECT_TRUE(found);
    const std::string_view bytes(reinterpret_cast<const char*>(term.data()), term.size());
    // An ordinal without a term gives null, as does text that isn't valid UTF-8, since an Arrow
    // string column may hold nothing else. Bytes columns skip that check, so a blob starting with
    // 0xff is kept.
    if (!*found || (text && !plat::is_valid_utf8(bytes))) {
      builder.append_null();
    } else {
      builder.append(bytes);
    }
  }
  auto array = builder.finish();
  EXPECT_TRUE(array);
  return *array;
}

// The same values, nulls and bytes (offsets, data, validity) in both arrays.
void expect_same_bytes(const arrow::Array& got, const arrow::Array& want, const std::string& what) {
  // Logical equality comes first because its message prints both arrays; the checks below then
  // compare the memory layout, which two equal arrays need not share.
  ASSERT_TRUE(got.equals(want)) << what << "\n" << got.to_string() << "\n" << want.to_string();
  // For variable-length Arrow arrays, buffer 0 is the validity bitmap, 1 the offsets and 2 the
  // data.
  const auto& g = got.data()->buffers;
  const auto& w = want.data()->buffers;
  ASSERT_EQ(g.size(), w.size()) << what;
  const auto n = static_cast<std::size_t>(got.length());
  // Takes only the part of a buffer that is in use, because its end may hold spare bytes that mean
  // nothing. An absent buffer counts as empty.
  const auto prefix = [](const arrow::BufferPtr& b, std::size_t len) {
    return b == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(b->data()), std::min(len, b->size()));
  };
  // Validity is compared row by row and not as bytes, so unused bits and a bitmap left out for
  // lack of nulls make no difference.
  if (got.null_count() > 0) {
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got.is_null(i), want.is_null(i)) << what << " row " << i;
  }
  // n rows have n + 1 offsets of 4 bytes each: 3 rows use 16 bytes.
  ASSERT_EQ(prefix(g[1], (n + 1) * 4), prefix(w[1], (n + 1) * 4)) << what;
  // The last offset is the length of the used data. For "ab", "" and "cde" the offsets are 0, 2,
  // 2, 5, so the value read at byte 12 is 5. An array without rows or without complete offsets
  // counts as having no data.
  const auto data_len = [&](const std::vector<arrow::BufferPtr>& buffers) -> std::size_t {
    if (n == 0 || buffers[1] == nullptr || buffers[1]->size() < (n + 1) * 4) return 0;
    std::int32_t end = 0;
    std::memcpy(&end, buffers[1]->data() + n * 4, 4);
    return static_cast<std::size_t>(end);
  };
  ASSERT_EQ(prefix(g[2], data_len(g)), prefix(w[2], data_len(w))) << what;
}

// Text and bytes fast columns of scattered, dense, empty, null-holding and repeated-value document
// sets over multi-block dictionaries in several segments give the same Arrow bytes as lookups one
// by one.
TEST(ResultColumns, DictionaryColumnsAgreeWithLookupsOneByOne) {
  std::mt19937_64 rng(41);
  ResultIndex index;
  // The sizes give a large dictionary, a middling one and a tiny one; the three-document segment
  // also makes some of the cases below empty.
  for (const std::uint32_t n : {30000u, 1200u, 3u}) {
    std::vector<DocumentFields> docs(n);
    for (std::uint32_t d = 0; d < n; ++d) {
      // Unique ids (thousands of terms over many blocks), a few absent; few distinct blobs and titles.
      if (d % 13 != 5) docs[d].emplace_back(testing::kId, OwnedValue("doc/" + std::to_string(1000000 + d * 7) + "/é"));
      // Yields just six different blobs, since d % 9 is never 0, 3 or 6 here. They start with
      // 0xff, so a UTF-8 check wrongly applied to bytes columns would turn them into nulls.
      if (d % 3 != 0) docs[d].emplace_back(testing::kBlob, OwnedValue(bytes_of(std::string(1, '\xff') + std::to_string(d % 9))));
      if (d % 5 != 0) docs[d].emplace_back(testing::kTitle, OwnedValue("t" + std::to_string(d % 4) + " x"));
    }
    index.add_segment(docs);
  }
  const Searcher searcher = index.searcher();
  const auto data_schema = arrow::make_schema(
      {arrow::Field("id", arrow::utf8()), arrow::Field("blob", arrow::binary()), arrow::Field("title", arrow::utf8())});
  for (std::uint32_t s = 0; s < searcher.segment_readers().size(); ++s) {
    const SegmentReader& segment = searcher.segment_reader(s);
    const DocId max_doc = segment.max_doc();
    std::vector<std::pair<std::string, std::vector<DocId>>> cases;
    cases.push_back({"empty", {}});
    // The last document of the segment, to catch a range that stops one short.
    cases.push_back({"one", {max_doc - 1}});
    std::vector<DocId> dense(std::min<DocId>(max_doc, 200));
    // Up to 200 neighbouring documents from a third of the way in: 10000 to 10199 in the large
    // segment. In the segment of three this starts at 1 and would run to 3, so the next line drops
    // ids that don't exist.
    std::iota(dense.begin(), dense.end(), max_doc / 3);
    dense.erase(std::remove_if(dense.begin(), dense.end(), [&](DocId d) { return d >= max_doc; }), dense.end());
    cases.push_back({"dense", dense});
    std::vector<DocId> all(max_doc);
    std::iota(all.begin(), all.end(), 0);
    cases.push_back({"all", all});
    // The ids are collected in ascending order. `nulls` picks exactly the documents without an
    // `id`, making that column null throughout. `repeated` picks documents whose blob is the same
    // term each time: d % 9 == 4 is never a multiple of 3, so the blob is always present.
    std::vector<DocId> scattered, nulls, repeated;
    for (DocId d = 0; d < max_doc; ++d) {
      if (rng() % 100 == 0) scattered.push_back(d);
      if (d % 13 == 5) nulls.push_back(d);
      if (d % 9 == 4) repeated.push_back(d);
    }
    cases.push_back({"scattered", scattered});
    cases.push_back({"nulls", nulls});
    cases.push_back({"repeated", repeated});
    for (const auto& [what, docs] : cases) {
      // A fresh reader per case with no expected rows: short cases resolve the batch's ordinals only,
      // long ones decode the whole dictionary; both must agree with the lookups.
      auto columns = FastFieldColumns::open(searcher.schema(), data_schema, segment);
      ASSERT_TRUE(columns) << columns.error().text();
      auto batch = columns->build(docs);
      ASSERT_TRUE(batch) << batch.error().text();
      const std::string label = "segment " + std::to_string(s) + " " + what;
      // Column positions follow `data_schema`: 0 is `id`, 1 is `blob` and 2 is `title`.
      expect_same_bytes((*batch)->column(0), lookups_one_by_one(segment, "id", columnar::ColumnType::Str, docs),
                        label + " id");
      expect_same_bytes((*batch)->column(1), lookups_one_by_one(segment, "blob", columnar::ColumnType::Bytes, docs),
                        label + " blob");
      expect_same_bytes((*batch)->column(2), lookups_one_by_one(segment, "title", columnar::ColumnType::Str, docs),
                        label + " title");
    }
  }
}

// Covers two ways a fast column can differ from one value per document: the segment has no such
// column, or the document has several values.
TEST(ResultColumns, FastColumnsOfAbsentAndMultiValuedFields) {
  ResultIndex index;
  // The first segment holds no title at all, so it has no column for it.
  index.add_segment({{{testing::kSize, OwnedValue(std::uint64_t{1})}}});
  // `delta` is given as -2 and then 5. The fast path must take -2, the first, as the stored path
  // does, so a result doesn't depend on which path was chosen.
  index.add_segment({{{testing::kTitle, OwnedValue("b")},
                      {testing::kDelta, OwnedValue(std::int64_t{-2})},
                      {testing::kDelta, OwnedValue(std::int64_t{5})}},
                     {{testing::kSize, OwnedValue(std::uint64_t{3})}}});
  const Searcher searcher = index.searcher();
  EXPECT_EQ(read_rows(searcher, Names{{"title", "delta", "size"}}),
            (std::vector<std::string>{R"([null] | [null] | [1])", R"(["b"] | [-2] | [null])",
                                      R"([null] | [null] | [3])"}));
}

// Checks the errors of the lower layers directly: schemas the column builders can't serve,
// document ids out of range, stored bytes that don't decode, and the wrapping of errors for the
// stream.
TEST(ResultColumns, RefusedColumnsAndCorruptDocuments) {
  ResultIndex index;
  index.add_segment(testing::plain_docs(3));
  const Searcher searcher = index.searcher();
  const Schema& schema = searcher.schema();
  // One document without fields: the builders are expected to fail because of the schema, whatever
  // the document holds.
  std::vector<DocumentFields> docs(1);

  auto unknown = build_stored_columns(schema, arrow::make_schema({arrow::Field("nope", arrow::utf8())}), docs);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown field 'nope'");
  auto unsupported = build_stored_columns(schema, arrow::make_schema({arrow::Field("size", arrow::int32())}), docs);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message(), "unsupported Arrow DataType: Int32");
  // The same column without a time zone is read by the tests above; the zone alone makes it
  // refused.
  auto zoned = build_stored_columns(
      schema, arrow::make_schema({arrow::Field("when", arrow::timestamp(arrow::TimeUnit::Nanosecond, "UTC"))}), docs);
  ASSERT_FALSE(zoned);
  auto fast_unknown = build_fast_field_batch(schema, arrow::make_schema({arrow::Field("nope", arrow::utf8())}), searcher,
                                             std::vector<DocAddress>{{0, 0}});
  ASSERT_FALSE(fast_unknown);
  EXPECT_EQ(fast_unknown.error().message(), "unknown field 'nope'");
  // `meta` exists in the schema, so this must give a different error from an unknown name: the
  // field is there but can't be read as a fast column.
  auto fast_json = build_fast_field_batch(schema, arrow::make_schema({arrow::Field("meta", arrow::utf8())}), searcher,
                                          std::vector<DocAddress>{{0, 0}});
  ASSERT_FALSE(fast_json);
  EXPECT_EQ(fast_json.error().message(), "unsupported fast field type for 'meta'");

  // The segment holds documents 0 to 2, so 3 is the first id past the end. The lookup has to
  // answer with an error value.
  auto missing = searcher_doc(searcher, DocAddress{0, 3});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "An invalid argument was passed: 'Failed to lookup Doc #3.'");
  auto found = searcher_doc(searcher, DocAddress{0, 2});
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->at(0).second, OwnedValue("t2"));

  // Document bytes: a count with nothing behind it, a cut field id, a field id above u16.
  struct Case {
    std::vector<std::uint8_t> bytes;
    QuarrixErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, QuarrixErrorKind::DeserializeError, "Reach end of buffer while reading VInt"},
      {{0x81, 1, 0}, QuarrixErrorKind::DeserializeError, ""},
      {{0x81, 0, 0, 1, 0, 11}, QuarrixErrorKind::InternalError, "internal panic: support only up to u16::MAX field ids"},
  };
  for (const Case& c : cases) {
    // The decoder is called on raw bytes, without a store around them, so the error comes from
    // decoding alone.
    auto decoded = decode_stored_document(c.bytes, 2);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_NE(decoded.error().text().find(c.text), std::string::npos) << decoded.error().text();
    }
  }

  const ExternalError external{QuarrixError::invalid_argument("Failed to lookup Doc #7.")};
  EXPECT_EQ(external.text(), "External error: An invalid argument was passed: 'Failed to lookup Doc #7.'");
  // The conversion must keep the whole text, prefix included. load_reader in the DuckDB fixture
  // uses it to pass a batch error on to the Arrow stream.
  EXPECT_EQ(external.to_platform().message(), external.text());
}

// Damaged store bytes end a stored batch with an error value, never a crash; the reader stays usable
// and the fast-field path, which never reads the store, is not affected.
TEST(ResultColumns, DamagedStoreBlocksGiveErrorsNotCrashes) {
  std::mt19937_64 rng(2023);
  // Counts the failed calls over all rounds, because a changed byte doesn't have to cause an error
  // in any given round.
  int failures = 0;
  for (int round = 0; round < 40; ++round) {
    ResultIndex index;
    index.add_segment(testing::plain_docs(300));
    const std::size_t size = index.store_size(0);
    // Somewhere in the block data, well before the skip index and the footers at the end.
    index.corrupt_store(0, rng() % (size / 2), static_cast<std::uint8_t>(rng()));
    const Searcher searcher = index.searcher();
    auto stored = QuarrixBatchReader::create(searcher, AllQuery(), Names{{"title", "body", "size"}}, std::nullopt,
                                             false, false);
    ASSERT_TRUE(stored);
    // Calling on after an error or after the end must still give an answer. A call may return a
    // batch, null or an error, but never more rows than the 300 documents.
    for (int call = 0; call < 3; ++call) {
      auto batch = stored->next_batch();
      if (batch) {
        if (*batch != nullptr) EXPECT_LE((*batch)->num_rows(), 300);
        continue;
      }
      ++failures;
      // Errors of a stored batch reach the caller in the ExternalError wrapping, whatever their
      // kind.
      EXPECT_EQ(batch.error().text().rfind("External error: ", 0), 0U);
      // The one internal error damaged bytes may give is the field-id limit; any other would be a fault.
      if (batch.error().error.kind() == QuarrixErrorKind::InternalError) {
        EXPECT_EQ(batch.error().error.message(), "internal panic: support only up to u16::MAX field ids");
      }
    }
    // The same index read through `size` alone: the result must be complete although the stored
    // documents are damaged.
    auto fast = QuarrixBatchReader::create(searcher, AllQuery(), Names{{"size"}}, std::nullopt, false, false);
    ASSERT_TRUE(fast);
    auto batch = fast->next_batch();
    ASSERT_TRUE(batch) << batch.error().text();
    EXPECT_EQ((*batch)->num_rows(), 300);
  }
  // Without this the test would also pass if the damage never reached the reader and no error path
  // had run.
  EXPECT_GT(failures, 0);
}

// Null batches are what count-only readers hand out, and append_score_column adds the scores to
// them; here both are called on their own.
TEST(ResultColumns, NullBatchesAndScoreColumns) {
  auto schema = arrow::make_schema({arrow::Field("a", arrow::utf8()), arrow::Field("b", arrow::uint64())});
  auto nulls = build_null_batch(schema, 5);
  ASSERT_TRUE(nulls);
  EXPECT_EQ((*nulls)->num_rows(), 5);
  EXPECT_EQ((*nulls)->column(1).null_count(), 5);
  // A batch without columns has nothing to take its length from, so the row count of 7 has to be
  // carried separately.
  auto none = build_null_batch(arrow::make_schema({}), 7);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->num_rows(), 7);

  // `_score` stands between the two data columns, so the output schema and not the order of the
  // calls decides its place; `b` moves from position 1 to 2.
  auto output = arrow::make_schema({arrow::Field("a", arrow::utf8()), arrow::Field("_score", arrow::float32(), false),
                                    arrow::Field("b", arrow::uint64())});
  const std::vector<float> scores = {1.5F, 0.0F, 2.0F, 3.0F, 4.0F};
  auto scored = append_score_column(**nulls, scores, output);
  ASSERT_TRUE(scored);
  EXPECT_EQ((*scored)->column(1).value<float>(2), 2.0F);
  // Five nulls show that column 2 is the old `b`, moved along unchanged.
  EXPECT_EQ((*scored)->column(2).null_count(), 5);
  // One score for five rows is refused, as the columns of a batch must have equal lengths.
  auto short_scores = append_score_column(**nulls, std::vector<float>{1.0F}, output);
  ASSERT_FALSE(short_scores);
  EXPECT_EQ(short_scores.error().message().rfind("failed to append _score: ", 0), 0U);
}

}  // namespace
}  // namespace quarrix::client
