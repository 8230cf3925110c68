// Record batches that the database engine produces (every integer width, every timestamp unit, large
// strings), added to a segment writer and read back from the segment's document store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "duckdb.h"
#include "platform/arrow/c_data_import.hpp"
#include "quarrix/src/indexer/arrow_batch_writer.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"
#include "quarrix/src/indexer/tests/ram_segment.hpp"
#include "quarrix/src/store/store_reader.hpp"

namespace quarrix {
namespace {

namespace arrow = plat::arrow;

// An in-memory DuckDB database with one connection, so settings made by one query hold for later
// ones on the same object. Query failures are reported as test failures and give an empty or
// shortened list of batches.
class Engine {
 public:
  Engine() {
    EXPECT_EQ(duckdb_open(nullptr, &db_), DuckDBSuccess);
    EXPECT_EQ(duckdb_connect(db_, &con_), DuckDBSuccess);
  }
  ~Engine() {
    // The connection must be closed before the database it belongs to.
    duckdb_disconnect(&con_);
    duckdb_close(&db_);
  }

  // Every batch of the query's Arrow result.
  std::vector<arrow::RecordBatchPtr> batches(const std::string& sql) {
    duckdb_arrow result = nullptr;
    std::vector<arrow::RecordBatchPtr> out;
    if (duckdb_query_arrow(con_, sql.c_str(), &result) != DuckDBSuccess) {
      // The error text belongs to the result, so it is read before the result is destroyed, which
      // is needed even after a failed query.
      ADD_FAILURE() << sql << ": " << duckdb_query_arrow_error(result);
      duckdb_destroy_arrow(&result);
      return out;
    }
    ArrowSchema c_schema{};
    // DuckDB takes a pointer to a pointer and fills the struct it leads to, hence the extra
    // variable; the array below is fetched the same way.
    auto* schema_ptr = &c_schema;
    EXPECT_EQ(duckdb_query_arrow_schema(result, reinterpret_cast<duckdb_arrow_schema*>(&schema_ptr)), DuckDBSuccess);
    auto schema = arrow::import_schema(&c_schema);
    EXPECT_TRUE(schema);
    // One imported schema serves every batch. If its import failed, the loop is skipped and the
    // result is still destroyed below.
    while (schema) {
      ArrowArray c_array{};
      auto* array_ptr = &c_array;
      if (duckdb_query_arrow_array(result, reinterpret_cast<duckdb_arrow_array*>(&array_ptr)) != DuckDBSuccess) break;
      // An array with no release callback or no rows marks the end of the result. An empty one
      // that still has a callback is released by hand, since it never reaches the import.
      if (c_array.release == nullptr || c_array.length == 0) {
        if (c_array.release != nullptr) c_array.release(&c_array);
        break;
      }
      auto batch = arrow::import_record_batch(&c_array, *schema);
      EXPECT_TRUE(batch);
      if (!batch) break;
      out.push_back(*batch);
    }
    duckdb_destroy_arrow(&result);
    return out;
  }

 private:
  duckdb_database db_ = nullptr;
  duckdb_connection con_ = nullptr;
};

// One column of the test: how the engine produces it, the kind it is indexed as, and the value
// expected back from the store. Narrow types come back widened, so a UTINYINT of 255 is expected
// as a 64-bit 255.
struct Column {
  std::string name;
  std::string sql;  // the value of the first row; the second row is all nulls
  ColumnKind kind;
  OwnedValue stored;
};

constexpr std::int64_t kMoment = 981'173'106;  // 2001-02-03 04:05:06 UTC in seconds

// The position in this list is both the field id and the plan index, and the refusal cases name
// fields by number (3 is u64, 11 is ts_s, 16 is s), so new columns must not shift these. The JSON
// column has to stay last. Integers sit at the limits of their width to expose lost bits or signs;
// 23:59:58.5 on the last day of 1969 is 1.5 seconds before the epoch, so -1'500'000'000 ns. JSON
// keys are expected sorted, with 1 unsigned and -2 signed.
const std::vector<Column>& columns() {
  static const std::vector<Column> all = {
      {"u8", "255::UTINYINT", ColumnKind::U64, OwnedValue(std::uint64_t{255})},
      {"u16", "65535::USMALLINT", ColumnKind::U64, OwnedValue(std::uint64_t{65535})},
      {"u32", "4294967295::UINTEGER", ColumnKind::U64, OwnedValue(std::uint64_t{4294967295})},
      {"u64", "18446744073709551615::UBIGINT", ColumnKind::U64, OwnedValue(std::uint64_t{18446744073709551615ULL})},
      {"i8", "(-128)::TINYINT", ColumnKind::I64, OwnedValue(std::int64_t{-128})},
      {"i16", "(-32768)::SMALLINT", ColumnKind::I64, OwnedValue(std::int64_t{-32768})},
      {"i32", "(-2147483648)::INTEGER", ColumnKind::I64, OwnedValue(std::int64_t{-2147483648LL})},
      {"i64", "(-9223372036854775808)::BIGINT", ColumnKind::I64, OwnedValue(std::numeric_limits<std::int64_t>::min())},
      {"f32", "(-1.5)::FLOAT", ColumnKind::F64, OwnedValue(-1.5)},
      {"f64", "2.25::DOUBLE", ColumnKind::F64, OwnedValue(2.25)},
      {"b", "true", ColumnKind::Bool, OwnedValue(true)},
      {"ts_s", "'1970-01-01 00:01:30'::TIMESTAMP_S", ColumnKind::DateNanos, OwnedValue(DateTime{90'000'000'000})},
      {"ts_ms", "'1969-12-31 23:59:58.5'::TIMESTAMP_MS", ColumnKind::DateNanos, OwnedValue(DateTime{-1'500'000'000})},
      {"ts_us", "'2001-02-03 04:05:06.789012'::TIMESTAMP", ColumnKind::DateNanos,
       OwnedValue(DateTime{kMoment * 1'000'000'000 + 789'012'000})},
      {"ts_ns", "'2001-02-03 04:05:06.789012345'::TIMESTAMP_NS", ColumnKind::DateNanos,
       OwnedValue(DateTime{kMoment * 1'000'000'000 + 789'012'345})},
      {"ts_tz", "'2001-02-03 04:05:06.5+00'::TIMESTAMPTZ", ColumnKind::DateNanos,
       OwnedValue(DateTime{kMoment * 1'000'000'000 + 500'000'000})},
      {"s", "'tide wright'", ColumnKind::StringIndexed, OwnedValue("tide wright")},
      {"t", "'Tide Wright'", ColumnKind::TextTokenized, OwnedValue("Tide Wright")},
      {"j", "'{\"b\": [1, -2], \"a\": \"x\"}'", ColumnKind::JSON,
       OwnedValue(OwnedObject{{"a", OwnedValue("x")},
                              {"b", OwnedValue(OwnedArray{OwnedValue(std::uint64_t{1}), OwnedValue(std::int64_t{-2})})}})},
  };
  return all;
}

// Adds one field per column in list order, which is what makes field ids equal to list positions.
// A kind without a case here would add no field and shift the ids after it.
Schema engine_schema() {
  SchemaBuilder b;
  for (const Column& c : columns()) {
    NumericOptions number;
    number.indexed = number.fast = number.stored = true;
    DateOptions date;
    date.indexed = date.fast = date.stored = true;
    TextOptions text;
    // The raw tokenizer keeps the whole string as one term, while default splits it; the stored
    // text is the same either way.
    text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true,
                                      c.kind == ColumnKind::StringIndexed ? "raw" : "default"};
    text.stored = true;
    JsonObjectOptions json;
    json.indexing = text.indexing;
    json.stored = true;
    switch (c.kind) {
      case ColumnKind::U64: EXPECT_TRUE(b.add_field(*FieldEntry::new_u64(c.name, number))); break;
      case ColumnKind::I64: EXPECT_TRUE(b.add_field(*FieldEntry::new_i64(c.name, number))); break;
      case ColumnKind::F64: EXPECT_TRUE(b.add_field(*FieldEntry::new_f64(c.name, number))); break;
      case ColumnKind::Bool: EXPECT_TRUE(b.add_field(*FieldEntry::new_bool(c.name, number))); break;
      case ColumnKind::DateNanos: EXPECT_TRUE(b.add_field(*FieldEntry::new_date(c.name, date))); break;
      case ColumnKind::StringIndexed:
      case ColumnKind::TextTokenized: EXPECT_TRUE(b.add_field(*FieldEntry::new_text(c.name, text))); break;
      case ColumnKind::JSON: EXPECT_TRUE(b.add_field(*FieldEntry::new_json(c.name, json))); break;
    }
  }
  return std::move(b).build();
}

// Maps batch column i to field i. Queries with extra leading columns have to shift column_index
// themselves.
std::vector<ColumnPlanEntry> full_plan() {
  std::vector<ColumnPlanEntry> plan;
  for (std::uint32_t i = 0; i < columns().size(); ++i) plan.push_back({i, i, columns()[i].kind});
  return plan;
}

TEST(ArrowBatchFromEngine, EveryWidthAndUnitIsStoredAsItsValue) {
  std::string values, nulls;
  for (const Column& c : columns()) {
    // The alias follows the value, and the leading comma works because the sort key k always comes
    // first in the select list.
    values += ", " + c.sql + " AS " + c.name;
    nulls += ", NULL";
  }
  // Row 0 holds the values, row 1 only nulls (typed by the first select); column 0 orders them.
  Engine engine;
  const auto batches =
      engine.batches("SELECT * FROM (SELECT 0 AS k" + values + " UNION ALL SELECT 1" + nulls + ") ORDER BY k");
  // Both rows must arrive in one batch, because the document checks below rely on its row order.
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0]->num_rows(), 2);
  std::vector<ColumnPlanEntry> plan = full_plan();
  // Column 0 of the batch is the sort key k, which no field takes, so each planned column moves up
  // by one.
  for (ColumnPlanEntry& entry : plan) ++entry.column_index;
  testing::RamSegment s = testing::open_ram_segment(engine_schema());
  ASSERT_TRUE(write_record_batch(*s.writer, *batches[0], plan));
  // Adding the same batch again shows that writing does not consume it and that ids carry on: rows
  // 0 and 1 become documents 0 and 1, then 2 and 3.
  ASSERT_TRUE(write_record_batch(*s.writer, *batches[0], plan));
  ASSERT_EQ(s.writer->max_doc(), 4u);
  ASSERT_TRUE(finish_segment(*s.writer));

  DocumentFields expected;
  // Field ids ascend here as they do in the plan, and the comparison below depends on that order
  // as well as on the values.
  for (std::uint32_t i = 0; i < columns().size(); ++i) expected.emplace_back(i, columns()[i].stored);
  auto store = StoreReader::open(*s.segment.open_read(SegmentComponent::Store), 1);
  ASSERT_TRUE(store);
  for (DocId doc = 0; doc < 4; ++doc) {
    auto bytes = store->get_document_bytes(doc);
    ASSERT_TRUE(bytes);
    auto decoded = decode_document(bytes->as_slice(), store->doc_store_version());
    ASSERT_TRUE(decoded);
    // Even ids come from the row of values and odd ids from the row of nulls, in both copies of
    // the batch.
    if (doc % 2 == 0) {
      EXPECT_EQ(*decoded, expected) << doc;
    } else {  // the null row: only the JSON column's null
      const std::uint32_t json_field = static_cast<std::uint32_t>(columns().size() - 1);
      // A null in any other column leaves no stored value at all, whereas a JSON null is kept as
      // an explicit null value.
      EXPECT_EQ(*decoded, (DocumentFields{{json_field, OwnedValue()}}));
    }
  }
}

// Each case feeds one column of the wrong type or range to a field and expects a message that says
// why.
TEST(ArrowBatchFromEngine, RefusedEngineColumns) {
  Engine engine;
  struct Case {
    std::string setup;
    std::string sql;
    std::uint32_t field;  // index into columns()
    std::string message;
  };
  // The two date cases overflow when scaled: signed 64-bit nanoseconds since 1970 reach only from
  // 1677 to 2262, so seconds in the year 2300 and microseconds in the year 1600 do not fit.
  const std::vector<Case> cases = {
      {"SET arrow_large_buffer_size=true", "SELECT 'a' AS s", 16, "StringIndexed column must be StringArray"},
      {"", "SELECT 1::BIGINT AS u64", 3, "U64 field requires UInt8/16/32/64Array, got Int64"},
      {"", "SELECT 1::UBIGINT AS i64", 7, "I64 field requires Int8/16/32/64Array, got UInt64"},
      {"", "SELECT 1.5::DOUBLE AS ts_s", 11, "DateNanos field requires Timestamp(Nano/Micro/Milli/Second)Array, got Float64"},
      {"", "SELECT '2300-01-01'::TIMESTAMP_S AS ts_s", 11, "DateNanos value out of range in field 'ts_s'"},
      {"", "SELECT '1600-01-01'::TIMESTAMP AS ts_us", 13, "DateNanos value out of range in field 'ts_us'"},
  };
  for (const Case& c : cases) {
    // batches() serves here just to run the setting; its result is ignored.
    if (!c.setup.empty()) engine.batches(c.setup);
    const auto batches = engine.batches(c.sql);
    ASSERT_EQ(batches.size(), 1u) << c.sql;
    // A new segment for each case, so that no case depends on what an earlier one left in the
    // writer.
    testing::RamSegment s = testing::open_ram_segment(engine_schema());
    const std::vector<ColumnPlanEntry> plan = {{0, c.field, columns()[c.field].kind}};
    auto st = write_record_batch(*s.writer, *batches[0], plan);
    ASSERT_FALSE(st) << c.sql;
    EXPECT_NE(st.error().text().find(c.message), std::string::npos) << st.error().text();
    // A refused batch must not mark the writer failed, in contrast to add_document, where any
    // error does.
    EXPECT_FALSE(s.writer->failed());
    // Restores the default string layout, because the engine is shared by the cases that follow.
    if (!c.setup.empty()) engine.batches("RESET arrow_large_buffer_size");
  }
}

TEST(ArrowBatchFromEngine, ChunkedResultsBecomeConsecutiveDocuments) {
  Engine engine;
  // Each value equals its row number, so a document's expected content can be computed from its id
  // alone.
  const auto batches = engine.batches("SELECT i::USMALLINT AS u16 FROM range(5000) t(i)");
  // Guards the test itself: with a single batch it would not show that ids continue from one batch
  // to the next.
  ASSERT_GT(batches.size(), 1u);
  testing::RamSegment s = testing::open_ram_segment(engine_schema());
  const std::vector<ColumnPlanEntry> plan = {{0, 1, ColumnKind::U64}};
  for (const auto& batch : batches) ASSERT_TRUE(write_record_batch(*s.writer, *batch, plan));
  ASSERT_EQ(s.writer->max_doc(), 5000u);
  ASSERT_TRUE(finish_segment(*s.writer));
  auto store = StoreReader::open(*s.segment.open_read(SegmentComponent::Store), 4);
  ASSERT_TRUE(store);
  // The ids cover both ends and the two sides of 2048, DuckDB's usual vector size, where a gap or
  // repeat between chunks would show.
  for (DocId doc : {0u, 2047u, 2048u, 4999u}) {
    auto bytes = store->get_document_bytes(doc);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*decode_document(bytes->as_slice(), store->doc_store_version()),
              (DocumentFields{{1, OwnedValue(std::uint64_t{doc})}}));
  }
}

}  // namespace
}  // namespace quarrix
