/*
 * Maps an index schema to the Arrow schema of its results and can take the score column out of
 * such a schema again. `schema_to_arrow` builds each index column through `field_of`, which gets
 * its type from `arrow_type_of`; a refused type travels back up as the error of the whole call.
 * The score is no index field and is added separately.
 */
#include "quarrix-extension/quarrix-client/src/stream/arrow_schema.hpp"

#include "quarrix-extension/quarrix-client/src/arrow_builder/column_batches.hpp"

namespace quarrix::client {

namespace arrow = plat::arrow;

namespace {

arrow::Field score_field() { return arrow::Field(kScoreColumn, arrow::float32(), false); }

// A JSON-object field is text marked as JSON (Arrow's canonical extension), so that a database reads it
// as JSON and casts objects written into it to their JSON.
Result<arrow::Field> field_of(const FieldEntry& entry, const std::string& name) {
  auto type = arrow_type_of(entry);
  if (!type) return fail(type.error());
  arrow::KeyValueMetadata metadata;
  if (entry.kind() == FieldKind::JsonObject) metadata.emplace_back("ARROW:extension:name", "arrow.json");
  // Nullable, since a document may have no value in the field.
  return arrow::Field(name, std::move(*type), true, std::move(metadata));
}

}  // namespace

Result<arrow::DataTypePtr> arrow_type_of(const FieldEntry& entry) {
  switch (entry.kind()) {
    case FieldKind::Text: return arrow::utf8();
    case FieldKind::U64: return arrow::uint64();
    case FieldKind::I64: return arrow::int64();
    case FieldKind::F64: return arrow::float64();
    case FieldKind::Bool: return arrow::boolean();
    case FieldKind::Date: return arrow::timestamp(date_time_unit(entry));
    case FieldKind::Bytes: return arrow::binary();
    case FieldKind::JsonObject: return arrow::utf8();
    // Listed by name instead of under a default, so that compilers can warn when a new field kind
    // is not handled.
    case FieldKind::Facet:
    case FieldKind::IpAddr: break;
  }
  return fail(QuarrixError::invalid_argument("unsupported field type for Arrow conversion"));
}

Result<arrow::SchemaPtr> schema_to_arrow(const Schema& schema, const std::optional<std::vector<std::string>>& projection,
                                         bool with_score) {
  std::vector<arrow::Field> fields;
  if (!projection) {
    // One extra place for the score column.
    fields.reserve(schema.num_fields() + 1);
    for (const FieldEntry& entry : schema.fields()) {
      auto field = field_of(entry, entry.name());
      // A single facet or IP-address field fails the call here; a projection that leaves it out
      // succeeds.
      if (!field) return fail(field.error());
      fields.push_back(std::move(*field));
    }
    if (with_score) fields.push_back(score_field());
    return arrow::make_schema(std::move(fields));
  }
  fields.reserve(projection->size());
  for (const std::string& name : *projection) {
    // Tested before the index lookup, so this name means the score even if the index had such a
    // field. A name given twice yields two fields.
    if (name == kScoreColumn) {
      if (with_score) fields.push_back(score_field());
      continue;
    }
    const auto field = schema.get_field(name);
    if (!field) return fail(QuarrixError::invalid_argument("unknown column '" + name + "'"));
    auto entry_field = field_of(schema.get_field_entry(*field), name);
    if (!entry_field) return fail(entry_field.error());
    fields.push_back(std::move(*entry_field));
  }
  return arrow::make_schema(std::move(fields));
}

std::pair<arrow::SchemaPtr, bool> strip_score_column(const arrow::SchemaPtr& schema) {
  // Without a score column the caller gets the same schema pointer back, metadata included.
  if (!schema->field_index(kScoreColumn)) return {schema, false};
  std::vector<arrow::Field> fields;
  fields.reserve(schema->num_fields());
  for (const arrow::Field& f : schema->fields()) {
    if (f.name() != kScoreColumn) fields.push_back(f);
  }
  return {arrow::make_schema(std::move(fields)), true};
}

}  // namespace quarrix::client
