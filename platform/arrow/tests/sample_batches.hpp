/*
 * Builds the fixed sample data: a schema of 13 fields and two batches of four rows and one row.
 * The rows are written as plain literals, fed through one builder per column, then finished into
 * arrays and joined into a batch. A failure at either of the last two steps becomes an exception,
 * so a test cannot go on with a broken batch. Field order ties the parts together: the schema, the
 * row struct, the fixed indexes of the nested builders and the final column list must change
 * together.
 */
#pragma once
// Record batches shared by the Arrow tests. `sample_schema` / `sample_batches` hold the same
// values as tests/peers/arrow/write_stream.js writes, so either side can check the other.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/builders.hpp"
#include "platform/arrow/record_batch.hpp"

namespace plat::arrow::testing {

// Takes the base class, so one helper serves flat and nested builders alike.
inline Array finished(ArrayBuilder& builder) {
  auto array = builder.finish();
  if (!array) throw std::runtime_error(array.error().chain());
  return *array;
}

inline RecordBatchPtr make_batch(const SchemaPtr& schema, std::vector<Array> columns) {
  auto batch = RecordBatch::make(schema, std::move(columns));
  if (!batch) throw std::runtime_error(batch.error().chain());
  return *batch;
}

inline SchemaPtr sample_schema() {
  return make_schema(
      {
          Field("s", utf8()),
          Field("i32", int32()),
          Field("i64", int64()),
          Field("f64", float64()),
          Field("b", boolean()),
          Field("ts", timestamp(TimeUnit::Microsecond)),
          Field("u8", uint8(), false),
          Field("f32", float32()),
          Field("ls", large_utf8()),
          Field("bin", binary()),
          Field("st", struct_({Field("a", int32()), Field("b", utf8())})),
          Field("l", list(int32())),
          Field("m", map(utf8(), int64())),
      },
      {{"origin", "apache-arrow"}});
}

using OptStr = std::optional<std::string>;
using OptI32 = std::optional<std::int32_t>;
using OptI64 = std::optional<std::int64_t>;

// An empty optional stands for null; u8 is a plain value because its field is the one declared not
// nullable. Rows are initialized by position, so members stay in schema order. Nested optionals
// separate two cases: an empty st is a null struct, while a pair with an empty first is a present
// struct whose child a is null. Map keys are plain strings because Arrow does not allow null keys.
struct SampleRow {
  OptStr s;
  OptI32 i32;
  OptI64 i64;
  std::optional<double> f64;
  std::optional<bool> b;
  OptI64 ts;
  std::uint8_t u8;
  std::optional<float> f32;
  OptStr ls;
  OptStr bin;
  std::optional<std::pair<OptI32, OptStr>> st;
  std::optional<std::vector<OptI32>> l;
  std::optional<std::vector<std::pair<std::string, OptI64>>> m;
};

inline RecordBatchPtr sample_batch(const SchemaPtr& schema, const std::vector<SampleRow>& rows) {
  StringBuilder s;
  Int32Builder i32;
  Int64Builder i64;
  Float64Builder f64;
  BooleanBuilder b;
  TimestampBuilder ts(TimeUnit::Microsecond);
  UInt8Builder u8;
  Float32Builder f32;
  LargeStringBuilder ls;
  BinaryBuilder bin;
  // Indexes 10, 11 and 12 are st, l and m in sample_schema. The casts below are unchecked, so a
  // field inserted before them means changing these numbers.
  auto st_builder = make_builder(schema->field(10).type());
  auto l_builder = make_builder(schema->field(11).type());
  auto m_builder = make_builder(schema->field(12).type());
  // Nested builders are what make_builder makes: the generic numeric and binary-like builders, not the
  // named conveniences derived from them.
  auto& st = static_cast<StructBuilder&>(*st_builder);
  auto& l = static_cast<ListBuilder&>(*l_builder);
  auto& m = static_cast<MapBuilder&>(*m_builder);
  for (const auto& row : rows) {
    s.append_optional(row.s);
    i32.append_optional(row.i32);
    i64.append_optional(row.i64);
    f64.append_optional(row.f64);
    b.append_optional(row.b);
    ts.append_optional(row.ts);
    u8.append(row.u8);
    f32.append_optional(row.f32);
    ls.append_optional(row.ls);
    bin.append_optional(row.bin);
    if (row.st) {
      // Both children take one value for the row and append() then marks the struct itself as
      // present, even when a child value is null.
      static_cast<NumericBuilder<std::int32_t>&>(st.field_builder(0)).append_optional(row.st->first);
      static_cast<BinaryLikeBuilder<std::int32_t>&>(st.field_builder(1)).append_optional(row.st->second);
      st.append();
    } else {
      st.append_null();
    }
    if (row.l) {
      // The row is started first and the items that follow belong to it. An empty vector adds no
      // items and so gives an empty list, which is not the same as null.
      l.append();
      for (const auto& item : *row.l) static_cast<NumericBuilder<std::int32_t>&>(l.item_builder()).append_optional(item);
    } else {
      l.append_null();
    }
    if (row.m) {
      m.append();
      for (const auto& [key, value] : *row.m) {
        // Each entry adds one key and one value, null or not, which keeps the two children equally
        // long.
        static_cast<BinaryLikeBuilder<std::int32_t>&>(m.key_builder()).append(key);
        static_cast<NumericBuilder<std::int64_t>&>(m.item_builder()).append_optional(value);
      }
    } else {
      m.append_null();
    }
  }
  // The order must be that of the schema. Each builder has taken one value or null per row, so the
  // columns have equal length.
  return make_batch(schema, {finished(s), finished(i32), finished(i64), finished(f64), finished(b), finished(ts),
                             finished(u8), finished(f32), finished(ls), finished(bin), finished(st), finished(l),
                             finished(m)});
}

// Two batches: four rows covering nulls, empty and multi-byte text, extreme integers, timestamps
// before 1970 and nested values; then one more row.
inline std::vector<RecordBatchPtr> sample_batches() {
  const auto schema = sample_schema();
  const auto nul = std::nullopt;
  // Values chosen for their edges: 9007199254740993 is 2^53 + 1, which a double cannot hold, and
  // -86400000000001 microseconds is 1000 days and one microsecond before 1970. The binary value
  // "\x00\xff" needs its explicit length of 2, since as a C string it would end at the zero byte.
  std::vector<SampleRow> first{
      {"alpha", 1, 9007199254740993LL, 1.5, true, 0, 0, 0.5f, "large", std::string("\x00\xff", 2),
       std::pair<OptI32, OptStr>{1, "x"}, std::vector<OptI32>{1, 2},
       std::vector<std::pair<std::string, OptI64>>{{"k", 1}, {"z", nul}}},
      {"", -2, nul, nul, false, -1, 1, nul, nul, nul, nul, nul, nul},
      {nul, nul, -1, -2.25, nul, -86400000000001LL, 254, -1.25f, "", "", std::pair<OptI32, OptStr>{nul, ""},
       std::vector<OptI32>{}, std::vector<std::pair<std::string, OptI64>>{}},
      {"Grüße 漢字 🚀", std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int64_t>::min(), 1e300,
       true, nul, 255, 3.0f, "ü", "\x07", std::pair<OptI32, OptStr>{-7, nul}, std::vector<OptI32>{nul, 5},
       std::vector<std::pair<std::string, OptI64>>{{"only", -3}}},
  };
  // Zeros and false appear here as present values beside real nulls, so a reader that confuses the
  // two is caught.
  std::vector<SampleRow> second{
      {"last", std::numeric_limits<std::int32_t>::min(), 0, 0.0, false, 1704067200000000LL, 9, nul, nul, "\x01\x02\x03",
       std::pair<OptI32, OptStr>{2, "y"}, std::vector<OptI32>{3},
       std::vector<std::pair<std::string, OptI64>>{{"a", 0}}},
  };
  return {sample_batch(schema, first), sample_batch(schema, second)};
}

}  // namespace plat::arrow::testing
