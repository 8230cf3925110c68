#pragma once
// A session table described once, as an ordered list of column descriptors: each names the column,
// its kind (which fixes the Arrow type and how a record field is written) and the record field it is
// read from. The schema, the batch builder and the CREATE TABLE text are all derived from that list.
//
// A batch is written column by column straight from the rows into buffers sized once from the rows
// (text lengths summed first), taken from the shared buffer pool: no value is copied twice and no
// buffer regrows. The arrays are the ones the generic builders would make, errors included.

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/arrow/bitmap.hpp"
#include "platform/arrow/buffer_pool.hpp"
#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/schema.hpp"
#include "platform/text/utf8.hpp"
#include "tidewright/src/parser/session_record.hpp"

namespace tw {

template <typename Row>
struct ColumnSpec {
  using Member = std::variant<std::string Row::*, OptText Row::*, std::int64_t Row::*, OptInt Row::*,
                              std::int32_t Row::*, OptFloat Row::*, OptFlag Row::*, Timestamp Row::*>;
  std::string_view name;
  Member member;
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

// The bytes of the text a record field of this column holds; 0 for a column of another kind.
template <typename Row>
std::size_t column_text_bytes(const typename ColumnSpec<Row>::Member& member, const Row& row) {
  if (const auto* m = std::get_if<std::string Row::*>(&member)) return (row.**m).size();
  if (const auto* m = std::get_if<OptText Row::*>(&member)) return (row.**m) ? (row.**m)->size() : 0;
  return 0;
}

// Every column nullable, no metadata.
template <typename Row>
plat::arrow::SchemaPtr schema_of(std::span<const ColumnSpec<Row>> columns) {
  std::vector<plat::arrow::Field> fields;
  fields.reserve(columns.size());
  for (const auto& c : columns) fields.emplace_back(std::string(c.name), column_type<Row>(c.member), true);
  return plat::arrow::make_schema(std::move(fields));
}

namespace columns_detail {

namespace ar = plat::arrow;

inline const std::string* text_of(const std::string& value) { return &value; }
inline const std::string* text_of(const OptText& value) { return value ? &*value : nullptr; }

inline plat::Error invalid(std::string message) { return plat::Error(std::move(message), plat::ErrorKind::InvalidInput); }

// A zeroed bitmap of `n` bits in a pooled block.
inline ar::BufferPool::Block zeroed_bits(ar::BufferPool& pool, std::int64_t n) {
  const auto bytes = static_cast<std::size_t>(ar::bits::bytes_for(n));
  auto block = pool.take(bytes);
  if (bytes > 0) std::memset(block.data(), 0, bytes);
  return block;
}

inline ar::Array make_array(ar::DataTypePtr type, std::int64_t n, std::int64_t nulls, std::vector<ar::BufferPtr> buffers) {
  auto data = std::make_shared<ar::ArrayData>();
  data->type = std::move(type);
  data->length = n;
  data->null_count = nulls;
  data->buffers = std::move(buffers);
  return ar::Array(std::move(data));
}

template <typename Row, typename Field>
plat::Result<ar::Array> text_column(std::span<const Row* const> rows, Field Row::*m, ar::BufferPool& pool) {
  static const ar::DataTypePtr type = ar::utf8();
  const auto n = static_cast<std::int64_t>(rows.size());
  std::uint64_t total = 0;
  std::int64_t nulls = 0;
  for (const Row* r : rows) {
    const std::string* v = text_of(r->*m);
    if (v == nullptr) ++nulls;
    else total += v->size();
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  if (total > kMax) {
    return plat::fail(invalid(type->to_string() + " column holds more than " + std::to_string(kMax) + " bytes of values"));
  }
  auto offsets_block = pool.take((rows.size() + 1) * sizeof(std::int32_t));
  auto data_block = pool.take(static_cast<std::size_t>(total));
  ar::BufferPool::Block validity_block;
  if (nulls > 0) validity_block = zeroed_bits(pool, n);
  auto* offsets = reinterpret_cast<std::int32_t*>(offsets_block.data());
  std::uint8_t* data = data_block.data();
  std::uint8_t* validity = validity_block.data();
  std::size_t at = 0;
  offsets[0] = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (const std::string* v = text_of(rows[static_cast<std::size_t>(i)]->*m)) {
      std::memcpy(data + at, v->data(), v->size());
      at += v->size();
      if (validity != nullptr) ar::bits::set(validity, i, true);
    }
    offsets[i + 1] = static_cast<std::int32_t>(at);
  }
  // Every value is valid UTF-8 exactly when all the bytes together are and no value starts inside
  // a character; only then is each value looked at on its own, for the first invalid one.
  bool valid = simdjson::validate_utf8(reinterpret_cast<const char*>(data), at);
  for (std::int64_t i = 0; valid && i < n; ++i) {
    const auto start = static_cast<std::size_t>(offsets[i]);
    valid = start == at || (data[start] & 0xC0) != 0x80;
  }
  if (!valid) {
    for (std::int64_t i = 0; i < n; ++i) {
      const std::string* v = text_of(rows[static_cast<std::size_t>(i)]->*m);
      if (v != nullptr && !plat::is_valid_utf8(*v)) {
        return plat::fail(invalid(type->to_string() + " value at index " + std::to_string(i) + " is not valid UTF-8"));
      }
    }
  }
  ar::BufferPtr validity_buffer;
  if (nulls > 0) validity_buffer = ar::BufferPool::finish(std::move(validity_block), static_cast<std::size_t>(ar::bits::bytes_for(n)));
  return make_array(type, n, nulls,
                    {std::move(validity_buffer),
                     ar::BufferPool::finish(std::move(offsets_block), (rows.size() + 1) * sizeof(std::int32_t)),
                     ar::BufferPool::finish(std::move(data_block), at)});
}

// Fixed-width values; `value(row)` gives the value or nothing for a null.
template <typename T, typename Row, typename Value>
ar::Array fixed_column(const ar::DataTypePtr& type, std::span<const Row* const> rows, Value value, ar::BufferPool& pool) {
  const auto n = static_cast<std::int64_t>(rows.size());
  std::int64_t nulls = 0;
  for (const Row* r : rows) nulls += value(*r) ? 0 : 1;
  auto values_block = pool.take(rows.size() * sizeof(T));
  ar::BufferPool::Block validity_block;
  if (nulls > 0) validity_block = zeroed_bits(pool, n);
  auto* values = reinterpret_cast<T*>(values_block.data());
  std::uint8_t* validity = validity_block.data();
  for (std::int64_t i = 0; i < n; ++i) {
    const std::optional<T> v = value(*rows[static_cast<std::size_t>(i)]);
    values[i] = v ? *v : T{};
    if (v && validity != nullptr) ar::bits::set(validity, i, true);
  }
  ar::BufferPtr validity_buffer;
  if (nulls > 0) validity_buffer = ar::BufferPool::finish(std::move(validity_block), static_cast<std::size_t>(ar::bits::bytes_for(n)));
  return make_array(type, n, nulls,
                    {std::move(validity_buffer), ar::BufferPool::finish(std::move(values_block), rows.size() * sizeof(T))});
}

template <typename Row>
ar::Array boolean_column(std::span<const Row* const> rows, OptFlag Row::*m, ar::BufferPool& pool) {
  static const ar::DataTypePtr type = ar::boolean();
  const auto n = static_cast<std::int64_t>(rows.size());
  std::int64_t nulls = 0;
  for (const Row* r : rows) nulls += (r->*m) ? 0 : 1;
  auto bits_block = zeroed_bits(pool, n);
  ar::BufferPool::Block validity_block;
  if (nulls > 0) validity_block = zeroed_bits(pool, n);
  for (std::int64_t i = 0; i < n; ++i) {
    const OptFlag& v = rows[static_cast<std::size_t>(i)]->*m;
    if (!v) continue;
    if (*v) ar::bits::set(bits_block.data(), i, true);
    if (nulls > 0) ar::bits::set(validity_block.data(), i, true);
  }
  const auto bytes = static_cast<std::size_t>(ar::bits::bytes_for(n));
  ar::BufferPtr validity_buffer;
  if (nulls > 0) validity_buffer = ar::BufferPool::finish(std::move(validity_block), bytes);
  return make_array(type, n, nulls, {std::move(validity_buffer), ar::BufferPool::finish(std::move(bits_block), bytes)});
}

}  // namespace columns_detail

// Builds one batch of `schema` (the columns' schema) from `rows`, one array per column, in column
// order; the first column that cannot be built gives the error.
template <typename Row>
plat::Result<plat::arrow::RecordBatchPtr> build_batch(std::span<const ColumnSpec<Row>> columns,
                                                      plat::arrow::SchemaPtr schema,
                                                      std::span<const Row* const> rows,
                                                      plat::arrow::BufferPool& pool = *plat::arrow::BufferPool::shared()) {
  namespace ar = plat::arrow;
  namespace d = columns_detail;
  const auto n = static_cast<std::int64_t>(rows.size());
  std::vector<ar::Array> arrays;
  arrays.reserve(columns.size());
  for (const auto& c : columns) {
    auto finished = std::visit(
        [&](auto m) -> plat::Result<ar::Array> {
          using M = decltype(m);
          if constexpr (std::is_same_v<M, std::string Row::*> || std::is_same_v<M, OptText Row::*>) {
            return d::text_column(rows, m, pool);
          } else if constexpr (std::is_same_v<M, std::int64_t Row::*>) {
            static const ar::DataTypePtr type = ar::int64();
            return d::fixed_column<std::int64_t>(type, rows, [m](const Row& r) { return std::optional<std::int64_t>(r.*m); }, pool);
          } else if constexpr (std::is_same_v<M, OptInt Row::*>) {
            static const ar::DataTypePtr type = ar::int64();
            return d::fixed_column<std::int64_t>(type, rows, [m](const Row& r) { return r.*m; }, pool);
          } else if constexpr (std::is_same_v<M, std::int32_t Row::*>) {
            static const ar::DataTypePtr type = ar::int32();
            return d::fixed_column<std::int32_t>(type, rows, [m](const Row& r) { return std::optional<std::int32_t>(r.*m); }, pool);
          } else if constexpr (std::is_same_v<M, OptFloat Row::*>) {
            static const ar::DataTypePtr type = ar::float64();
            return d::fixed_column<double>(type, rows, [m](const Row& r) { return r.*m; }, pool);
          } else if constexpr (std::is_same_v<M, OptFlag Row::*>) {
            return d::boolean_column(rows, m, pool);
          } else {
            static const ar::DataTypePtr type = ar::timestamp(ar::TimeUnit::Microsecond);
            return d::fixed_column<std::int64_t>(type, rows, [m](const Row& r) { return std::optional<std::int64_t>((r.*m).micros()); }, pool);
          }
        },
        c.member);
    if (!finished) return plat::fail(finished.error());
    arrays.push_back(std::move(*finished));
  }
  return ar::RecordBatch::make(std::move(schema), std::move(arrays), n);
}

}  // namespace tw
