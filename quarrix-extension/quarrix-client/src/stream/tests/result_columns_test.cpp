// The contents of result columns: stored values, their JSON text, fast-field columns against stored
// ones, and the errors of corrupt or unsupported input.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "quarrix-extension/quarrix-client/src/arrow_builder/column_batches.hpp"
#include "quarrix-extension/quarrix-client/src/arrow_builder/fast_field_columns.hpp"
#include "quarrix-extension/quarrix-client/src/arrow_builder/stored_columns.hpp"
#include "quarrix-extension/quarrix-client/src/stream/arrow_schema.hpp"
#include "quarrix-extension/quarrix-client/src/stream/batch_reader.hpp"
#include "quarrix-extension/quarrix-client/src/stream/stored_documents.hpp"
#include "quarrix-extension/quarrix-client/src/stream/tests/result_index.hpp"
#include "quarrix/src/query/all_query.hpp"

namespace quarrix::client {
namespace {

namespace arrow = plat::arrow;
using testing::ResultIndex;
using Names = std::optional<std::vector<std::string>>;

// Every row of every batch, one text per batch column joined by " | " per row.
std::vector<std::string> rows_of(QuarrixBatchReader& reader) {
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
        row += (c == 0 ? "" : " | ") + (*batch)->column(c).slice(r, 1).to_string();
      }
      rows.push_back(row);
    }
  }
  return rows;
}

std::vector<std::string> read_rows(const Searcher& searcher, Names projection) {
  auto reader = QuarrixBatchReader::create(searcher, AllQuery(), projection, std::nullopt, false, false);
  if (!reader) throw std::runtime_error(reader.error().text());
  return rows_of(*reader);
}

Bytes bytes_of(const std::string& s) { return Bytes{std::vector<std::uint8_t>(s.begin(), s.end())}; }

TEST(ResultColumns, StoredValuesByColumnType) {
  ResultIndex index;
  std::vector<DocumentFields> docs(3);
  OwnedObject object;
  object.emplace_back("b", OwnedValue(std::uint64_t{1}));
  object.emplace_back("a", OwnedValue(OwnedArray{OwnedValue("x\n\"y"), OwnedValue(2.0)}));
  object.emplace_back("b", OwnedValue(std::int64_t{-3}));
  object.emplace_back("d", OwnedValue(DateTime::from_timestamp_nanos(5)));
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
  docs[2] = {{testing::kMeta, OwnedValue(OwnedObject{})}, {testing::kNote, OwnedValue(std::uint64_t{1})}};
  index.add_segment(docs);
  const Searcher searcher = index.searcher();
  const Names all{{"size", "title", "delta", "ratio", "flag", "when", "blob", "meta", "note"}};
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
    const int segments = 1 + static_cast<int>(rng() % 3);
    for (int s = 0; s < segments; ++s) {
      std::vector<DocumentFields> docs(1 + rng() % 3000);
      std::vector<DocId> deleted;
      for (std::size_t d = 0; d < docs.size(); ++d) {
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
        doc.emplace_back(testing::kNote, OwnedValue(std::uint64_t{d}));
        if (rng() % 10 == 0) deleted.push_back(static_cast<DocId>(d));
      }
      index.add_segment(docs, deleted);
    }
    const Searcher searcher = index.searcher();
    const std::vector<std::string> fast_names = {"title", "id", "size", "delta", "ratio", "flag", "when", "blob"};
    auto fast = QuarrixBatchReader::create(searcher, AllQuery(), fast_names, std::nullopt, false, false);
    ASSERT_TRUE(fast);
    ASSERT_TRUE(fast->fast_field_mode());
    std::vector<std::string> with_note = fast_names;
    with_note.push_back("note");
    auto stored = QuarrixBatchReader::create(searcher, AllQuery(), with_note, std::nullopt, false, false);
    ASSERT_TRUE(stored);
    ASSERT_FALSE(stored->fast_field_mode());
    auto fast_rows = rows_of(*fast);
    auto stored_rows = rows_of(*stored);
    ASSERT_EQ(fast_rows.size(), stored_rows.size());
    for (std::size_t r = 0; r < fast_rows.size(); ++r) {
      ASSERT_EQ(fast_rows[r], stored_rows[r].substr(0, stored_rows[r].rfind(" | "))) << "round " << round << " row " << r;
    }
    // A short read looks its terms up one by one instead of reading whole dictionaries.
    auto few = QuarrixBatchReader::create(searcher, AllQuery(), fast_names, 7, false, false);
    ASSERT_TRUE(few);
    auto few_rows = rows_of(*few);
    ASSERT_EQ(few_rows.size(), std::min<std::size_t>(7, fast_rows.size()));
    EXPECT_TRUE(std::equal(few_rows.begin(), few_rows.end(), fast_rows.begin())) << "round " << round;
  }
}

TEST(ResultColumns, FastColumnsOfAbsentAndMultiValuedFields) {
  ResultIndex index;
  // The first segment holds no title at all, so it has no column for it.
  index.add_segment({{{testing::kSize, OwnedValue(std::uint64_t{1})}}});
  index.add_segment({{{testing::kTitle, OwnedValue("b")},
                      {testing::kDelta, OwnedValue(std::int64_t{-2})},
                      {testing::kDelta, OwnedValue(std::int64_t{5})}},
                     {{testing::kSize, OwnedValue(std::uint64_t{3})}}});
  const Searcher searcher = index.searcher();
  EXPECT_EQ(read_rows(searcher, Names{{"title", "delta", "size"}}),
            (std::vector<std::string>{R"([null] | [null] | [1])", R"(["b"] | [-2] | [null])",
                                      R"([null] | [null] | [3])"}));
}

TEST(ResultColumns, RefusedColumnsAndCorruptDocuments) {
  ResultIndex index;
  index.add_segment(testing::plain_docs(3));
  const Searcher searcher = index.searcher();
  const Schema& schema = searcher.schema();
  std::vector<DocumentFields> docs(1);

  auto unknown = build_stored_columns(schema, arrow::make_schema({arrow::Field("nope", arrow::utf8())}), docs);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown field 'nope'");
  auto unsupported = build_stored_columns(schema, arrow::make_schema({arrow::Field("size", arrow::int32())}), docs);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message(), "unsupported Arrow DataType: Int32");
  auto zoned = build_stored_columns(
      schema, arrow::make_schema({arrow::Field("when", arrow::timestamp(arrow::TimeUnit::Nanosecond, "UTC"))}), docs);
  ASSERT_FALSE(zoned);
  auto fast_unknown = build_fast_field_batch(schema, arrow::make_schema({arrow::Field("nope", arrow::utf8())}), searcher,
                                             std::vector<DocAddress>{{0, 0}});
  ASSERT_FALSE(fast_unknown);
  EXPECT_EQ(fast_unknown.error().message(), "unknown field 'nope'");
  auto fast_json = build_fast_field_batch(schema, arrow::make_schema({arrow::Field("meta", arrow::utf8())}), searcher,
                                          std::vector<DocAddress>{{0, 0}});
  ASSERT_FALSE(fast_json);
  EXPECT_EQ(fast_json.error().message(), "unsupported fast field type for 'meta'");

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
    auto decoded = decode_stored_document(c.bytes, 2);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_NE(decoded.error().text().find(c.text), std::string::npos) << decoded.error().text();
    }
  }

  const ExternalError external{QuarrixError::invalid_argument("Failed to lookup Doc #7.")};
  EXPECT_EQ(external.text(), "External error: An invalid argument was passed: 'Failed to lookup Doc #7.'");
  EXPECT_EQ(external.to_platform().message(), external.text());
}

// Damaged store bytes end a stored batch with an error value, never a crash; the reader stays usable
// and the fast-field path, which never reads the store, is not affected.
TEST(ResultColumns, DamagedStoreBlocksGiveErrorsNotCrashes) {
  std::mt19937_64 rng(2023);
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
    for (int call = 0; call < 3; ++call) {
      auto batch = stored->next_batch();
      if (batch) {
        if (*batch != nullptr) EXPECT_LE((*batch)->num_rows(), 300);
        continue;
      }
      ++failures;
      EXPECT_EQ(batch.error().text().rfind("External error: ", 0), 0U);
      // The one internal error damaged bytes may give is the field-id limit; any other would be a fault.
      if (batch.error().error.kind() == QuarrixErrorKind::InternalError) {
        EXPECT_EQ(batch.error().error.message(), "internal panic: support only up to u16::MAX field ids");
      }
    }
    auto fast = QuarrixBatchReader::create(searcher, AllQuery(), Names{{"size"}}, std::nullopt, false, false);
    ASSERT_TRUE(fast);
    auto batch = fast->next_batch();
    ASSERT_TRUE(batch) << batch.error().text();
    EXPECT_EQ((*batch)->num_rows(), 300);
  }
  EXPECT_GT(failures, 0);
}

TEST(ResultColumns, NullBatchesAndScoreColumns) {
  auto schema = arrow::make_schema({arrow::Field("a", arrow::utf8()), arrow::Field("b", arrow::uint64())});
  auto nulls = build_null_batch(schema, 5);
  ASSERT_TRUE(nulls);
  EXPECT_EQ((*nulls)->num_rows(), 5);
  EXPECT_EQ((*nulls)->column(1).null_count(), 5);
  auto none = build_null_batch(arrow::make_schema({}), 7);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->num_rows(), 7);

  auto output = arrow::make_schema({arrow::Field("a", arrow::utf8()), arrow::Field("_score", arrow::float32(), false),
                                    arrow::Field("b", arrow::uint64())});
  const std::vector<float> scores = {1.5F, 0.0F, 2.0F, 3.0F, 4.0F};
  auto scored = append_score_column(**nulls, scores, output);
  ASSERT_TRUE(scored);
  EXPECT_EQ((*scored)->column(1).value<float>(2), 2.0F);
  EXPECT_EQ((*scored)->column(2).null_count(), 5);
  auto short_scores = append_score_column(**nulls, std::vector<float>{1.0F}, output);
  ASSERT_FALSE(short_scores);
  EXPECT_EQ(short_scores.error().message().rfind("failed to append _score: ", 0), 0U);
}

}  // namespace
}  // namespace quarrix::client
