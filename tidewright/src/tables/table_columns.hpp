#pragma once
// A session table described once, as an ordered list of column descriptors: each names the column,
// its kind (which fixes the Arrow type and how a record field is appended), the record field it is
// read from, and how many bytes per row a text column reserves. The schema, the batch builder and
// the CREATE TABLE text are all derived from that list.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/arrow/builders.hpp"
#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/schema.hpp"
#include "tidewright/src/parser/session_record.hpp"

namespace tw {

// Text columns that start with a fixed reserve of 1,024 values and 1,024 bytes whatever the row count.
inline constexpr int kFixedReserve = -1;

template <typename Row>
struct ColumnSpec {
  using Member = std::variant<std::string Row::*, OptText Row::*, std::int64_t Row::*, OptInt Row::*,
                              std::int32_t Row::*, OptFloat Row::*, OptFlag Row::*, Timestamp Row::*>;
  std::string_view name;
  Member member;
  int text_bytes_per_row = 0;  // text columns only; kFixedReserve for the fixed reserve
};

// The Arrow type a column of this member kind has.
template <typename Row>
plat::arrow::DataTypePtr column_type(const typename ColumnSpec<Row>::Member& member) {
  return std::visit(
      [](auto m) -> plat::arrow::DataTypePtr {
        using M = decltype(m);
        if constexpr (std::is_same_v<M, std::string Row::*> || std::is_same_v<M, OptText Row::*>) {
          return plat::arrow::utf8();
        } else if constexpr (std::is_same_v<M, std::int64_t Row::*> || std::is_same_v<M, OptInt Row::*>) {
          return plat::arrow::int64();
        } else if constexpr (std::is_same_v<M, std::int32_t Row::*>) {
          return plat::arrow::int32();
        } else if constexpr (std::is_same_v<M, OptFloat Row::*>) {
          return plat::arrow::float64();
        } else if constexpr (std::is_same_v<M, OptFlag Row::*>) {
          return plat::arrow::boolean();
        } else {
          return plat::arrow::timestamp(plat::arrow::TimeUnit::Microsecond);
        }
      },
      member);
}

// Every column nullable, no metadata.
template <typename Row>
plat::arrow::SchemaPtr schema_of(std::span<const ColumnSpec<Row>> columns) {
  std::vector<plat::arrow::Field> fields;
  fields.reserve(columns.size());
  for (const auto& c : columns) fields.emplace_back(std::string(c.name), column_type<Row>(c.member), true);
  return plat::arrow::make_schema(std::move(fields));
}

// Builds one batch from `rows` with one array per column, in column order.
template <typename Row>
plat::Result<plat::arrow::RecordBatchPtr> build_batch(std::span<const ColumnSpec<Row>> columns,
                                                      std::span<const Row> rows) {
  namespace ar = plat::arrow;
  const auto n = static_cast<std::int64_t>(rows.size());
  std::vector<ar::Array> arrays;
  arrays.reserve(columns.size());
  for (const auto& c : columns) {
    auto finished = std::visit(
        [&](auto m) -> plat::Result<ar::Array> {
          using M = decltype(m);
          if constexpr (std::is_same_v<M, std::string Row::*> || std::is_same_v<M, OptText Row::*>) {
            ar::StringBuilder b;
            if (c.text_bytes_per_row == kFixedReserve) {
              b.reserve(1024);
              b.reserve_data(1024);
            } else {
              b.reserve(n);
              b.reserve_data(n * c.text_bytes_per_row);
            }
            for (const Row& r : rows) {
              if constexpr (std::is_same_v<M, std::string Row::*>) b.append(r.*m);
              else b.append_optional(r.*m);
            }
            return b.finish();
          } else if constexpr (std::is_same_v<M, std::int64_t Row::*> || std::is_same_v<M, OptInt Row::*>) {
            ar::Int64Builder b;
            b.reserve(n);
            for (const Row& r : rows) {
              if constexpr (std::is_same_v<M, std::int64_t Row::*>) b.append(r.*m);
              else b.append_optional(r.*m);
            }
            return b.finish();
          } else if constexpr (std::is_same_v<M, std::int32_t Row::*>) {
            ar::Int32Builder b;
            b.reserve(n);
            for (const Row& r : rows) b.append(r.*m);
            return b.finish();
          } else if constexpr (std::is_same_v<M, OptFloat Row::*>) {
            ar::Float64Builder b;
            b.reserve(n);
            for (const Row& r : rows) b.append_optional(r.*m);
            return b.finish();
          } else if constexpr (std::is_same_v<M, OptFlag Row::*>) {
            ar::BooleanBuilder b;
            b.reserve(n);
            for (const Row& r : rows) b.append_optional(r.*m);
            return b.finish();
          } else {
            ar::TimestampBuilder b(ar::TimeUnit::Microsecond);
            b.reserve(n);
            for (const Row& r : rows) b.append((r.*m).micros());
            return b.finish();
          }
        },
        c.member);
    if (!finished) return plat::fail(finished.error());
    arrays.push_back(std::move(*finished));
  }
  return ar::RecordBatch::make(schema_of<Row>(columns), std::move(arrays), n);
}

}  // namespace tw
