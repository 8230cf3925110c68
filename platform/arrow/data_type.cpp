/*
 * Builds, compares and prints Arrow types and fields. Factories make immutable shared DataType
 * objects, whose fields may hold further types, so equals and to_string recurse through Field and
 * DataType in turn. Names and bit widths come from one table indexed by TypeId, which ties the
 * table to the order of the enum. Types from Float16 onward take a separate path: they are
 * compared by their C format and children, and printed from ready-made parameter text.
 */
#include "platform/arrow/data_type.hpp"

#include <array>
#include <stdexcept>

namespace plat::arrow {

namespace {

// One row for each TypeId, in enum order, because info() uses the id as the index. A width of 0
// means no fixed width is offered, which includes the unreadable types even where their name
// contains a number.
struct TypeInfo {
  TypeId id;
  std::string_view name;
  int bit_width;
};

// The one table of type names. Parameterised types print their parameters after the name
// (see DataType::to_string).
constexpr std::array<TypeInfo, 41> kTypeTable{{
    {TypeId::Null, "Null", 0},
    {TypeId::Boolean, "Boolean", 1},
    {TypeId::Int8, "Int8", 8},
    {TypeId::Int16, "Int16", 16},
    {TypeId::Int32, "Int32", 32},
    {TypeId::Int64, "Int64", 64},
    {TypeId::UInt8, "UInt8", 8},
    {TypeId::UInt16, "UInt16", 16},
    {TypeId::UInt32, "UInt32", 32},
    {TypeId::UInt64, "UInt64", 64},
    {TypeId::Float32, "Float32", 32},
    {TypeId::Float64, "Float64", 64},
    {TypeId::Utf8, "Utf8", 0},
    {TypeId::LargeUtf8, "LargeUtf8", 0},
    {TypeId::Binary, "Binary", 0},
    {TypeId::Timestamp, "Timestamp", 64},
    {TypeId::Struct, "Struct", 0},
    {TypeId::List, "List", 0},
    {TypeId::Map, "Map", 0},
    {TypeId::Float16, "Float16", 0},
    {TypeId::Date32, "Date32", 0},
    {TypeId::Date64, "Date64", 0},
    {TypeId::Time32, "Time32", 0},
    {TypeId::Time64, "Time64", 0},
    {TypeId::Duration, "Duration", 0},
    {TypeId::Interval, "Interval", 0},
    {TypeId::LargeBinary, "LargeBinary", 0},
    {TypeId::FixedSizeBinary, "FixedSizeBinary", 0},
    {TypeId::BinaryView, "BinaryView", 0},
    {TypeId::Utf8View, "Utf8View", 0},
    {TypeId::Decimal32, "Decimal32", 0},
    {TypeId::Decimal64, "Decimal64", 0},
    {TypeId::Decimal128, "Decimal128", 0},
    {TypeId::Decimal256, "Decimal256", 0},
    {TypeId::LargeList, "LargeList", 0},
    {TypeId::FixedSizeList, "FixedSizeList", 0},
    {TypeId::ListView, "ListView", 0},
    {TypeId::LargeListView, "LargeListView", 0},
    {TypeId::Union, "Union", 0},
    {TypeId::Dictionary, "Dictionary", 0},
    {TypeId::RunEndEncoded, "RunEndEncoded", 0},
}};

// Indexed by TimeUnit, so the order must follow that enum.
constexpr std::array<std::string_view, 4> kTimeUnitNames{"Second", "Millisecond", "Microsecond",
                                                         "Nanosecond"};

const TypeInfo& info(TypeId id) {
  const auto& entry = kTypeTable[static_cast<std::size_t>(id)];
  // Catches a row that is out of step with the enum, which would otherwise give a type another
  // type's name and width. The id must be one of the enumerators, since the index itself is not
  // range-checked.
  if (entry.id != id) throw std::logic_error("arrow type table out of order");
  return entry;
}

// The comparison depends on order: the same pairs in another order count as different metadata.
bool metadata_equal(const KeyValueMetadata& a, const KeyValueMetadata& b) { return a == b; }

// For types without parameters; the unit is only a filler here. Each call allocates a new object,
// so types must be compared with equals, not by pointer.
DataTypePtr make(TypeId id) {
  return std::make_shared<const DataType>(id, TimeUnit::Second, std::nullopt, std::vector<Field>{}, false);
}

}  // namespace

Field::Field(std::string name, DataTypePtr type, bool nullable, KeyValueMetadata metadata)
    : name_(std::move(name)), type_(std::move(type)), nullable_(nullable), metadata_(std::move(metadata)) {
  // Every constructed field has a type, which lets equals and to_string dereference it without a
  // check. The message uses name_ because the parameter has already been moved from.
  if (!type_) throw std::invalid_argument("arrow field '" + name_ + "' without a type");
}

bool Field::equals(const Field& other, bool check_metadata) const {
  // check_metadata covers this field's own metadata only. Fields nested inside the type are
  // compared by DataType::equals, which includes their metadata.
  return name_ == other.name_ && nullable_ == other.nullable_ && type_->equals(*other.type_) &&
         (!check_metadata || metadata_equal(metadata_, other.metadata_));
}

std::string Field::to_string() const {
  std::string out = name_ + ": " + type_->to_string();
  if (!nullable_) out += " not null";
  return out;
}

DataType::DataType(TypeId id, TimeUnit unit, std::optional<std::string> timezone, std::vector<Field> children,
                   bool keys_sorted)
    : id_(id), unit_(unit), timezone_(std::move(timezone)), children_(std::move(children)), keys_sorted_(keys_sorted) {}

// Unit and sort flag are fillers that equals and to_string do not consult for unreadable types.
DataType::DataType(TypeId id, std::string printed_parameters, std::vector<Field> children, std::string c_format)
    : id_(id),
      unit_(TimeUnit::Second),
      children_(std::move(children)),
      keys_sorted_(false),
      printed_parameters_(std::move(printed_parameters)),
      c_format_(std::move(c_format)) {}

const DataTypePtr& DataType::map_key_type() const {
  if (id_ != TypeId::Map) throw std::logic_error("map_key_type on " + to_string());
  // The path is map, then its one entries field, then the struct's first child. map_from_entries
  // has checked that shape, so both lookups succeed for maps built by the factories.
  return children_.at(0).type()->children().at(0).type();
}

const DataTypePtr& DataType::map_item_type() const {
  if (id_ != TypeId::Map) throw std::logic_error("map_item_type on " + to_string());
  return children_.at(0).type()->children().at(1).type();
}

int DataType::bit_width() const { return info(id_).bit_width; }

// This range test and the next rely on the enum order Int8 to Int64, then UInt8 to UInt64; a
// TypeId inserted between them would count as an integer.
bool DataType::is_integer() const { return id_ >= TypeId::Int8 && id_ <= TypeId::UInt64; }

bool DataType::is_signed_integer() const { return id_ >= TypeId::Int8 && id_ <= TypeId::Int64; }

// Float16 is left out, as it belongs to the unreadable types.
bool DataType::is_floating() const { return id_ == TypeId::Float32 || id_ == TypeId::Float64; }

bool DataType::is_binary_like() const {
  return id_ == TypeId::Utf8 || id_ == TypeId::LargeUtf8 || id_ == TypeId::Binary;
}

bool DataType::equals(const DataType& other) const {
  // Types are often shared, so the same object is settled without walking its children.
  if (this == &other) return true;
  if (id_ != other.id_) return false;
  // The format string carries the parameters of these types, so the printed parameters need no
  // comparison of their own.
  if (is_unreadable()) {
    if (c_format_ != other.c_format_ || children_.size() != other.children_.size()) return false;
    for (std::size_t i = 0; i < children_.size(); ++i) {
      if (!children_[i].equals(other.children_[i])) return false;
    }
    return true;
  }
  switch (id_) {
    case TypeId::Timestamp:
      return unit_ == other.unit_ && timezone_ == other.timezone_;
    case TypeId::Map:
      // A map differs by its sort flag first, then by its entries field like any other nested
      // type.
      if (keys_sorted_ != other.keys_sorted_) return false;
      [[fallthrough]];
    case TypeId::Struct:
    case TypeId::List:
      if (children_.size() != other.children_.size()) return false;
      for (std::size_t i = 0; i < children_.size(); ++i) {
        // Children are compared by position, with name, nullability and metadata: Struct(a, b) and
        // Struct(b, a) differ.
        if (!children_[i].equals(other.children_[i])) return false;
      }
      return true;
    default:
      // The remaining types have no parameters, so equal ids are enough.
      return true;
  }
}

std::string DataType::to_string() const {
  std::string out(info(id_).name);
  // The parameters were already formatted when the type was made: "Decimal128" and "(10, 2)" print
  // as "Decimal128(10, 2)". They must not reach the switch, which formats from the other members.
  if (is_unreadable()) return out + printed_parameters_;
  switch (id_) {
    case TypeId::Timestamp:
      out += "(";
      out += time_unit_name(unit_);
      // A missing zone prints as None, which keeps it apart from a zone that is an empty string,
      // printed as Some("").
      out += timezone_ ? ", Some(\"" + *timezone_ + "\"))" : ", None)";
      break;
    case TypeId::Struct: {
      out += "(";
      for (std::size_t i = 0; i < children_.size(); ++i) {
        if (i > 0) out += ", ";
        out += children_[i].to_string();
      }
      out += ")";
      break;
    }
    case TypeId::List:
      // Only the item's type is printed, not its field name or nullability, so two lists that
      // compare unequal can print the same. Maps behave likewise.
      out += "(" + children_.at(0).type()->to_string() + ")";
      break;
    case TypeId::Map:
      out += "(" + map_key_type()->to_string() + ", " + map_item_type()->to_string() +
             (keys_sorted_ ? ", sorted)" : ")");
      break;
    default:
      break;
  }
  return out;
}

std::string_view type_id_name(TypeId id) { return info(id).name; }

std::string_view time_unit_name(TimeUnit unit) { return kTimeUnitNames.at(static_cast<std::size_t>(unit)); }

DataTypePtr primitive_type(TypeId id) {
  switch (id) {
    case TypeId::Timestamp:
    case TypeId::Struct:
    case TypeId::List:
    case TypeId::Map:
      return nullptr;
    default:
      // Unreadable types need a format string and parameters that an id alone cannot supply.
      if (id >= TypeId::Float16) return nullptr;
      return make(id);
  }
}

DataTypePtr unreadable(TypeId id, std::string printed_parameters, std::vector<Field> children, std::string c_format) {
  // is_unreadable() tests the same boundary, so a lower id would build a type whose format and
  // printed parameters are ignored.
  if (id < TypeId::Float16) throw std::logic_error("unreadable() of a readable type");
  return std::make_shared<const DataType>(id, std::move(printed_parameters), std::move(children), std::move(c_format));
}

DataTypePtr null() { return make(TypeId::Null); }
DataTypePtr boolean() { return make(TypeId::Boolean); }
DataTypePtr int8() { return make(TypeId::Int8); }
DataTypePtr int16() { return make(TypeId::Int16); }
DataTypePtr int32() { return make(TypeId::Int32); }
DataTypePtr int64() { return make(TypeId::Int64); }
DataTypePtr uint8() { return make(TypeId::UInt8); }
DataTypePtr uint16() { return make(TypeId::UInt16); }
DataTypePtr uint32() { return make(TypeId::UInt32); }
DataTypePtr uint64() { return make(TypeId::UInt64); }
DataTypePtr float32() { return make(TypeId::Float32); }
DataTypePtr float64() { return make(TypeId::Float64); }
DataTypePtr utf8() { return make(TypeId::Utf8); }
DataTypePtr large_utf8() { return make(TypeId::LargeUtf8); }
DataTypePtr binary() { return make(TypeId::Binary); }

DataTypePtr timestamp(TimeUnit unit, std::optional<std::string> timezone) {
  return std::make_shared<const DataType>(TypeId::Timestamp, unit, std::move(timezone), std::vector<Field>{}, false);
}

DataTypePtr struct_(std::vector<Field> fields) {
  return std::make_shared<const DataType>(TypeId::Struct, TimeUnit::Second, std::nullopt, std::move(fields), false);
}

// Keeps the item field as given, including its name, nullability and metadata, all of which count
// in equals.
DataTypePtr list(Field item) {
  return std::make_shared<const DataType>(TypeId::List, TimeUnit::Second, std::nullopt,
                                          std::vector<Field>{std::move(item)}, false);
}

DataTypePtr list(DataTypePtr item_type) { return list(Field("item", std::move(item_type), true)); }

// Builds the standard entries field, then goes through map_from_entries so that both ways of
// making a map share one shape check. The struct made here has two fields, so the throw only
// guards against the two functions drifting apart.
DataTypePtr map(DataTypePtr key_type, DataTypePtr item_type, bool keys_sorted) {
  Field entries("entries",
                struct_({Field("key", std::move(key_type), false), Field("value", std::move(item_type), true)}),
                false);
  auto type = map_from_entries(std::move(entries), keys_sorted);
  if (!type) throw std::logic_error("map entries of the wrong shape");
  return type;
}

DataTypePtr map_from_entries(Field entries, bool keys_sorted) {
  const auto& type = *entries.type();
  // The accessors for key and value types read children 0 and 1 of this struct, so any other shape
  // is refused here with nullptr. Callers must test the result before using it.
  if (type.id() != TypeId::Struct || type.children().size() != 2) return nullptr;
  return std::make_shared<const DataType>(TypeId::Map, TimeUnit::Second, std::nullopt,
                                          std::vector<Field>{std::move(entries)}, keys_sorted);
}

}  // namespace plat::arrow
