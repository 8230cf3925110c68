/*
 * Derives an index schema from Arrow fields and works out how each Arrow column is to be written
 * into an existing schema. For the first task, a field's type is widened by effective_arrow_type,
 * turned into a field entry by entry_for and added to the builder. For the second, columns are
 * matched to schema fields by name, and the kind of write follows from the index field rather than
 * from the Arrow type. The two public steps share no state; they meet only in the schema passed to
 * the second.
 */
#include "quarrix-extension/quarrix-client/src/hot_writer/arrow_schema_mapping.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "quarrix/src/schema/field_type_text.hpp"

namespace quarrix::client {

namespace arrow = plat::arrow;
using arrow::TypeId;

namespace {

constexpr std::string_view kExtensionNameKey = "ARROW:extension:name";
constexpr std::string_view kBool8 = "arrow.bool8";

// Arrow records an extension type in the field's metadata, not in its storage type, so the type id
// alone cannot reveal such a column.
bool tagged_bool8(const arrow::Field& field) {
  return std::any_of(field.metadata().begin(), field.metadata().end(),
                     [](const auto& pair) { return pair.first == kExtensionNameKey && pair.second == kBool8; });
}

// The last of the five flags stays false.
NumericOptions all_on() { return NumericOptions{true, true, true, true, false}; }

// The fast column keeps a timestamp at its column's own unit: nothing of a value is cut.
DatePrecision precision_of(arrow::TimeUnit unit) {
  switch (unit) {
    case arrow::TimeUnit::Second: return DatePrecision::Seconds;
    case arrow::TimeUnit::Millisecond: return DatePrecision::Milliseconds;
    case arrow::TimeUnit::Microsecond: return DatePrecision::Microseconds;
    // Leaves the switch for the return below, which also serves as the result for a value outside
    // the enum.
    case arrow::TimeUnit::Nanosecond: break;
  }
  return DatePrecision::Nanoseconds;
}

// Expects a type already passed through effective_arrow_type: a plain Int32 would reach the
// default branch and be refused. The field supplies the name, and the type alone decides the kind
// of entry.
Result<FieldEntry> entry_for(const arrow::Field& field, const arrow::DataType& type,
                             const std::vector<std::string>& text_fields) {
  const std::string& name = field.name();
  // The name was checked by the caller; the factories below cannot refuse it.
  auto made = [&]() -> plat::Result<FieldEntry> {
    switch (type.id()) {
      case TypeId::Boolean: return FieldEntry::new_bool(name, all_on());
      case TypeId::Int64: return FieldEntry::new_i64(name, all_on());
      case TypeId::UInt64: return FieldEntry::new_u64(name, all_on());
      case TypeId::Float64: return FieldEntry::new_f64(name, all_on());
      case TypeId::Timestamp:
        return FieldEntry::new_date(name, DateOptions{true, true, true, true, precision_of(type.unit())});
      case TypeId::Utf8:
      case TypeId::LargeUtf8: {
        TextOptions options;
        options.stored = true;
        // Columns named in text_fields are split into words and keep positions, which phrase
        // matching needs. Any other string column is indexed as one raw term per value, suited to
        // exact comparison.
        if (std::find(text_fields.begin(), text_fields.end(), name) != text_fields.end()) {
          options.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
          options.fast = FastFieldTextOptions::is_enabled(false);
        } else {
          options.indexing = TextFieldIndexing{RecordOption::Basic, true, "raw"};
          options.fast = FastFieldTextOptions::is_enabled(true);
        }
        return FieldEntry::new_text(name, std::move(options));
      }
      case TypeId::Struct:
      case TypeId::Map: {
        JsonObjectOptions options;
        options.stored = true;
        options.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
        options.fast = FastFieldTextOptions::is_enabled(true);
        options.expand_dots_enabled = true;
        return FieldEntry::new_json(name, std::move(options));
      }
      default:
        // The message can stay empty because the block below looks only at the error kind and
        // writes its own text with the type and field name.
        return plat::fail("", plat::ErrorKind::Unsupported);
    }
  }();
  if (!made) {
    if (made.error().kind() == plat::ErrorKind::Unsupported) {
      return fail(QuarrixError::invalid_argument(
          fmt::format("unsupported Arrow type for quarrix hot writer: {} (field '{}')", type.to_string(), name)));
    }
    return fail(QuarrixError::internal_error(made.error().message()));
  }
  return std::move(*made);
}

}  // namespace

// Widens small numbers to the 64-bit types entry_for accepts, which loses no value: Int16 becomes
// int64, UInt8 uint64 and Float32 float64. Other types are returned unchanged.
arrow::DataTypePtr effective_arrow_type(const arrow::Field& field) {
  // Must come before the switch, since arrow.bool8 is stored as Int8 and would otherwise be
  // widened to int64.
  if (tagged_bool8(field)) return arrow::boolean();
  switch (field.type()->id()) {
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32: return arrow::int64();
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32: return arrow::uint64();
    case TypeId::Float32: return arrow::float64();
    default: return field.type();
  }
}

// Adds the fields in the order given and stops at the first unsupported type with an error. A name
// in text_fields that matches no string column has no effect.
Result<Schema> arrow_schema_to_index_schema(std::span<const arrow::Field> fields,
                                            const std::vector<std::string>& text_fields) {
  SchemaBuilder builder;
  for (const arrow::Field& field : fields) {
    // Failed internal checks, not error values: the entry point reports them as internal panics.
    if (!is_valid_field_name(field.name())) throw std::logic_error("assertion failed: is_valid_field_name(&field_name)");
    const arrow::DataTypePtr type = effective_arrow_type(field);
    auto entry = entry_for(field, *type, text_fields);
    if (!entry) return fail(entry.error());
    auto added = builder.add_field(std::move(*entry));
    if (!added) throw std::logic_error(added.error().message());
  }
  return std::move(builder).build();
}

// Returns one plan entry per column, in column order. With "id" as field 0 and "ts" as field 1 in
// the schema, the columns "ts", "id" yield entries (0, 1) and (1, 0) of column position and field
// id. Schema fields that have no column are not reported.
Result<std::vector<ColumnPlanEntry>> check_columnar_write_fields(std::span<const arrow::Field> fields,
                                                                 const Schema& schema) {
  std::vector<ColumnPlanEntry> plan;
  plan.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].name();
    const auto field = schema.get_field(name);
    if (!field) return fail(QuarrixError::invalid_argument(fmt::format("field '{}' not in quarrix schema", name)));
    const FieldEntry& entry = schema.get_field_entry(*field);
    ColumnKind kind;
    switch (entry.kind()) {
      case FieldKind::Date: kind = ColumnKind::DateNanos; break;
      case FieldKind::U64: kind = ColumnKind::U64; break;
      case FieldKind::I64: kind = ColumnKind::I64; break;
      case FieldKind::F64: kind = ColumnKind::F64; break;
      case FieldKind::Bool: kind = ColumnKind::Bool; break;
      case FieldKind::Text: {
        const auto& indexing = std::get<TextOptions>(entry.options()).indexing;
        // A text field without indexing takes the same route as a raw one; every tokenizer other
        // than "raw" counts as tokenized.
        kind = !indexing || indexing->tokenizer == "raw" ? ColumnKind::StringIndexed : ColumnKind::TextTokenized;
        break;
      }
      case FieldKind::JsonObject: kind = ColumnKind::JSON; break;
      default:
        return fail(QuarrixError::invalid_argument(fmt::format(
            "unsupported quarrix field type for columnar write: {} (field '{}')", field_type_text(entry), name)));
    }
    plan.push_back(ColumnPlanEntry{i, field->field_id(), kind});
  }
  return plan;
}

}  // namespace quarrix::client
