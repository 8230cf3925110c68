#pragma once
// Arrow data types and fields.
//
// A type is an immutable value shared through `DataTypePtr`; the factories below build them.
// Every type has one printed name (see `DataType::to_string`), taken from the single name table
// in data_type.cpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat::arrow {

enum class TypeId {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float32,
  Float64,
  Utf8,
  LargeUtf8,
  Binary,
  Timestamp,
  Struct,
  List,
  Map,
  // Types that the C Data Interface names but whose arrays this layer does not read: they exist so
  // that an imported schema can name them (in messages and refusals) and be exported again.
  Float16,
  Date32,
  Date64,
  Time32,
  Time64,
  Duration,
  Interval,
  LargeBinary,
  FixedSizeBinary,
  BinaryView,
  Utf8View,
  Decimal32,
  Decimal64,
  Decimal128,
  Decimal256,
  LargeList,
  FixedSizeList,
  ListView,
  LargeListView,
  Union,
  Dictionary,
  RunEndEncoded,
};

enum class TimeUnit { Second, Millisecond, Microsecond, Nanosecond };

// Ordered key/value pairs attached to a field or a schema. Order is kept as given.
using KeyValueMetadata = std::vector<std::pair<std::string, std::string>>;

class DataType;
using DataTypePtr = std::shared_ptr<const DataType>;

class Field {
 public:
  Field(std::string name, DataTypePtr type, bool nullable = true, KeyValueMetadata metadata = {});

  const std::string& name() const { return name_; }
  const DataTypePtr& type() const { return type_; }
  bool nullable() const { return nullable_; }
  const KeyValueMetadata& metadata() const { return metadata_; }

  // Names, types, nullability and (when asked) metadata all equal.
  bool equals(const Field& other, bool check_metadata = true) const;
  friend bool operator==(const Field& a, const Field& b) { return a.equals(b); }

  // "name: Type", with " not null" for a non-nullable field.
  std::string to_string() const;

 private:
  std::string name_;
  DataTypePtr type_;
  bool nullable_;
  KeyValueMetadata metadata_;
};

class DataType {
 public:
  TypeId id() const { return id_; }

  // Timestamp only.
  TimeUnit unit() const { return unit_; }
  const std::optional<std::string>& timezone() const { return timezone_; }

  // Struct: its fields. List: the one item field. Map: the one "entries" field, a non-nullable
  // struct of a non-nullable "key" and a "value".
  const std::vector<Field>& children() const { return children_; }
  // Map only.
  bool keys_sorted() const { return keys_sorted_; }
  // Map only: the key and the value type.
  const DataTypePtr& map_key_type() const;
  const DataTypePtr& map_item_type() const;

  // Bits per value of fixed-width types (Boolean 1, Int32 32, Timestamp 64); 0 for the others.
  int bit_width() const;
  bool is_integer() const;
  bool is_signed_integer() const;
  bool is_floating() const;
  // Utf8, LargeUtf8, Binary: offsets plus value bytes.
  bool is_binary_like() const;
  bool is_nested() const { return id_ == TypeId::Struct || id_ == TypeId::List || id_ == TypeId::Map; }
  // The types after Map in TypeId: named on import, never read.
  bool is_unreadable() const { return id_ >= TypeId::Float16; }
  // Unreadable types only: the C Data Interface format they were imported from.
  const std::string& c_format() const { return c_format_; }

  bool equals(const DataType& other) const;
  friend bool operator==(const DataType& a, const DataType& b) { return a.equals(b); }

  // The printed name: "Int32", "Utf8", "Timestamp(Microsecond, None)",
  // "Timestamp(Second, Some(\"UTC\"))", "Struct(a: Int32, b: Utf8 not null)", "List(Int64)",
  // "Map(Utf8, Int64)".
  std::string to_string() const;

  // Constructed through the factories below.
  DataType(TypeId id, TimeUnit unit, std::optional<std::string> timezone, std::vector<Field> children,
           bool keys_sorted);
  // An unreadable type: its printed parameters (e.g. "(10, 2)", empty for none), children and C format.
  DataType(TypeId id, std::string printed_parameters, std::vector<Field> children, std::string c_format);

 private:
  TypeId id_;
  TimeUnit unit_;
  std::optional<std::string> timezone_;
  std::vector<Field> children_;
  bool keys_sorted_;
  std::string printed_parameters_;
  std::string c_format_;
};

// The printed name of a type id alone ("Boolean", "Utf8", "Timestamp", "Struct", ...).
std::string_view type_id_name(TypeId id);
// "Second", "Millisecond", "Microsecond", "Nanosecond".
std::string_view time_unit_name(TimeUnit unit);

DataTypePtr null();
DataTypePtr boolean();
DataTypePtr int8();
DataTypePtr int16();
DataTypePtr int32();
DataTypePtr int64();
DataTypePtr uint8();
DataTypePtr uint16();
DataTypePtr uint32();
DataTypePtr uint64();
DataTypePtr float32();
DataTypePtr float64();
DataTypePtr utf8();
DataTypePtr large_utf8();
DataTypePtr binary();
DataTypePtr timestamp(TimeUnit unit, std::optional<std::string> timezone = std::nullopt);
DataTypePtr struct_(std::vector<Field> fields);
DataTypePtr list(Field item);
// A list whose item field is the nullable "item".
DataTypePtr list(DataTypePtr item_type);
// Entries "entries" (non-nullable struct) of "key" (non-nullable) and "value" (nullable).
DataTypePtr map(DataTypePtr key_type, DataTypePtr item_type, bool keys_sorted = false);
// A map from an entries field as it arrives from outside (IPC, C Data Interface): the field must be
// a struct of exactly two fields (key, value); names and nullability are kept as given (keys are
// checked for nulls when the data arrives). Returns nullptr when the field has another shape.
DataTypePtr map_from_entries(Field entries, bool keys_sorted);

// An unreadable type (see TypeId) as the C Data Interface import makes it: `printed_parameters` follow the
// type name in `to_string` ("Decimal128" + "(10, 2)"), `children` are its child fields (list items,
// union members, run ends and values), `c_format` is the format it came with.
DataTypePtr unreadable(TypeId id, std::string printed_parameters, std::vector<Field> children, std::string c_format);

// The type of a fixed-width integer or float id (Int8 ... Float64, Boolean, Null, Utf8, LargeUtf8,
// Binary); nullptr for ids that need parameters.
DataTypePtr primitive_type(TypeId id);

}  // namespace plat::arrow
