/*
 * Widens the columns of a record batch to a few wide types. widen_batch asks widened_type for each
 * field's target, converts the column with cast_array and rebuilds the schema through
 * widened_field, so the field and its data must agree on the target type. A null target means the
 * column passes through as it is. The converted arrays start at offset 0 with freshly written
 * values, while their validity is shared or copied from the source.
 */
#include "platform/arrow/cast.hpp"

#include <cstring>
#include <limits>
#include <vector>

#include "platform/arrow/bitmap.hpp"

namespace plat::arrow {
namespace {

constexpr std::string_view kExtensionName = "ARROW:extension:name";
constexpr std::string_view kExtensionMetadata = "ARROW:extension:metadata";

// The validity bitmap of `array` starting at bit 0, shared where the offset allows it.
BufferPtr rebased_validity(const Array& array) {
  const auto& data = *array.data();
  // No bitmap means that every value is valid, so a source whose bitmap marks no nulls gets none
  // either.
  if (data.buffers.empty() || data.buffers[0] == nullptr || array.null_count() == 0) return nullptr;
  const BufferPtr& validity = data.buffers[0];
  // Only an offset on a byte boundary can be shared: offset 16 starts at byte 2, while offset 3
  // starts inside byte 0 and needs its bits shifted into a copy.
  if (array.offset() % 8 == 0) {
    return Buffer::slice(validity, static_cast<std::size_t>(array.offset() / 8),
                         static_cast<std::size_t>(bits::bytes_for(array.length())));
  }
  return Buffer::from_vector(bits::copy_range(validity->data(), array.offset(), array.length()));
}

template <typename T>
BufferPtr values_buffer(const std::vector<T>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return Buffer::from_vector(std::move(bytes));
}

// Length, null count and validity come from `from`. Since the result has offset 0, `values` must
// hold element i of `from` at position i, without the source's offset.
Array make_array(DataTypePtr type, const Array& from, BufferPtr values) {
  auto data = std::make_shared<ArrayData>();
  data->type = std::move(type);
  data->length = from.length();
  data->null_count = from.null_count();
  data->offset = 0;
  data->buffers = {rebased_validity(from), std::move(values)};
  return Array(std::move(data));
}

// `From` must be the physical type of the array's values. Null slots are converted too; their
// content does not matter, because the validity bitmap still masks them.
template <typename To, typename From>
Array widen(const Array& array, DataTypePtr to) {
  std::vector<To> out(static_cast<std::size_t>(array.length()));
  for (std::int64_t i = 0; i < array.length(); ++i) out[static_cast<std::size_t>(i)] = static_cast<To>(array.value<From>(i));
  return make_array(std::move(to), array, values_buffer(out));
}

// Any non-zero byte counts as true: the values 0, 1, -1, null give the bits 0, 1, 1, 0, with the
// last one masked by the validity bitmap.
Array bool8_to_boolean(const Array& array) {
  std::vector<std::uint8_t> bitmap(static_cast<std::size_t>(bits::bytes_for(array.length())), 0);
  for (std::int64_t i = 0; i < array.length(); ++i) {
    if (array.is_valid(i) && array.value<std::int8_t>(i) != 0) bits::set(bitmap.data(), i, true);
  }
  return make_array(boolean(), array, Buffer::from_vector(std::move(bitmap)));
}

// The factor that turns one tick of `unit` into nanoseconds.
std::int64_t nanos_per(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second:
      return 1'000'000'000;
    case TimeUnit::Millisecond:
      return 1'000'000;
    case TimeUnit::Microsecond:
      return 1'000;
    case TimeUnit::Nanosecond:
      return 1;
  }
  return 1;
}

std::string_view unit_suffix(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second:
      return "s";
    case TimeUnit::Millisecond:
      return "ms";
    case TimeUnit::Microsecond:
      return "us";
    case TimeUnit::Nanosecond:
      return "ns";
  }
  return "";
}

// The unit is taken from the array, and `field` only supplies the name for the error. One value
// out of range fails the whole column. For example, 1500 ms times 1'000'000 gives 1'500'000'000
// ns.
Result<Array> timestamp_to_nanos(const Array& array, const Field& field, DataTypePtr to) {
  const TimeUnit unit = array.type()->unit();
  const std::int64_t factor = nanos_per(unit);
  std::vector<std::int64_t> out(static_cast<std::size_t>(array.length()));
  for (std::int64_t i = 0; i < array.length(); ++i) {
    // A null slot may hold any bits, so it must not reach the overflow check; its output stays 0.
    if (array.is_null(i)) continue;
    const std::int64_t v = array.value<std::int64_t>(i);
    std::int64_t nanos = 0;
    // The product is checked because signed overflow is undefined: 253402300800 s times
    // 1'000'000'000 is about 2.5e20, beyond the int64 limit of about 9.2e18.
    if (__builtin_mul_overflow(v, factor, &nanos)) {
      return fail("timestamp " + std::to_string(v) + " " + std::string(unit_suffix(unit)) + " in column '" +
                      field.name() + "' is outside the nanosecond range (years 1677 to 2262)",
                  ErrorKind::InvalidInput);
    }
    out[static_cast<std::size_t>(i)] = nanos;
  }
  return make_array(std::move(to), array, values_buffer(out));
}

}  // namespace

bool is_bool8_field(const Field& field) {
  if (field.type()->id() != TypeId::Int8) return false;
  for (const auto& [key, value] : field.metadata()) {
    // The first extension name entry decides; a later duplicate of the key is not looked at.
    if (key == kExtensionName) return value == "arrow.bool8";
  }
  return false;
}

// Each pair returned here needs a matching case in cast_array, or widen_batch fails on such a
// column instead of converting it.
DataTypePtr widened_type(const Field& field) {
  const DataType& type = *field.type();
  switch (type.id()) {
    case TypeId::Int8:
      return is_bool8_field(field) ? boolean() : int64();
    case TypeId::Int16:
    case TypeId::Int32:
      return int64();
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
      return uint64();
    case TypeId::Float32:
      return float64();
    case TypeId::Timestamp:
      // Already in the target unit, so the column can be kept without a copy.
      if (type.unit() == TimeUnit::Nanosecond) return nullptr;
      return timestamp(TimeUnit::Nanosecond, type.timezone());
    default:
      return nullptr;
  }
}

Field widened_field(const Field& field) {
  DataTypePtr to = widened_type(field);
  if (to == nullptr) return field;
  KeyValueMetadata metadata;
  for (const auto& kv : field.metadata()) {
    // The extension keys describe Int8 storage and would be wrong on a Boolean field. Other
    // metadata stays in its order, and fields that are not bool8 keep all their keys.
    if (is_bool8_field(field) && (kv.first == kExtensionName || kv.first == kExtensionMetadata)) continue;
    metadata.push_back(kv);
  }
  return Field(field.name(), std::move(to), field.nullable(), std::move(metadata));
}

// The conversion is chosen from the array's own type and `to`; `field` serves only for messages.
// So the Boolean case does not look for the bool8 tag: that choice is made earlier, in
// widened_type.
Result<Array> cast_array(const Array& array, const Field& field, const DataTypePtr& to) {
  const TypeId from = array.type()->id();
  const TypeId target = to->id();
  auto refused = [&] {
    return fail("cannot cast " + array.type()->to_string() + " to " + to->to_string() + " (column '" + field.name() + "')",
                ErrorKind::Unsupported);
  };
  switch (target) {
    case TypeId::Int64:
      if (from == TypeId::Int8) return widen<std::int64_t, std::int8_t>(array, to);
      if (from == TypeId::Int16) return widen<std::int64_t, std::int16_t>(array, to);
      if (from == TypeId::Int32) return widen<std::int64_t, std::int32_t>(array, to);
      return refused();
    case TypeId::UInt64:
      if (from == TypeId::UInt8) return widen<std::uint64_t, std::uint8_t>(array, to);
      if (from == TypeId::UInt16) return widen<std::uint64_t, std::uint16_t>(array, to);
      if (from == TypeId::UInt32) return widen<std::uint64_t, std::uint32_t>(array, to);
      return refused();
    case TypeId::Float64:
      if (from == TypeId::Float32) return widen<double, float>(array, to);
      return refused();
    case TypeId::Boolean:
      if (from == TypeId::Int8) return bool8_to_boolean(array);
      return refused();
    case TypeId::Timestamp:
      if (from == TypeId::Timestamp && to->unit() == TimeUnit::Nanosecond) return timestamp_to_nanos(array, field, to);
      return refused();
    default:
      return refused();
  }
}

// Columns are handled in schema order, and the first failing cast ends the call with its error.
// Fields and columns are pushed in pairs, so position k means the same column in both lists.
Result<RecordBatchPtr> widen_batch(const RecordBatchPtr& batch) {
  const Schema& schema = *batch->schema();
  bool changed = false;
  std::vector<Field> fields;
  std::vector<Array> columns;
  for (std::size_t k = 0; k < schema.num_fields(); ++k) {
    const Field& field = schema.field(k);
    DataTypePtr to = widened_type(field);
    if (to == nullptr) {
      fields.push_back(field);
      columns.push_back(batch->column(k));
      continue;
    }
    auto cast = cast_array(batch->column(k), field, to);
    if (!cast) return fail(cast.error());
    changed = true;
    fields.push_back(widened_field(field));
    columns.push_back(std::move(*cast));
  }
  // With nothing to widen, the caller gets the same batch pointer back and the collected lists are
  // dropped.
  if (!changed) return batch;
  return RecordBatch::make(make_schema(std::move(fields), schema.metadata()), std::move(columns), batch->num_rows());
}

}  // namespace plat::arrow
