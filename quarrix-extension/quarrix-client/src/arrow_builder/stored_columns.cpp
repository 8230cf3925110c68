#include "quarrix-extension/quarrix-client/src/arrow_builder/stored_columns.hpp"

#include <memory>
#include <variant>

#include "platform/arrow/builders.hpp"
#include "quarrix/src/schema/value_json_text.hpp"

namespace quarrix::client {

namespace arrow = plat::arrow;

namespace {

// Column builders are made for this many rows and grow as needed.
constexpr std::int64_t kReservedRows = 1024;

Result<std::unique_ptr<arrow::ArrayBuilder>> make_column_builder(const arrow::DataTypePtr& type) {
  std::unique_ptr<arrow::ArrayBuilder> builder;
  switch (type->id()) {
    case arrow::TypeId::Utf8: builder = std::make_unique<arrow::StringBuilder>(); break;
    case arrow::TypeId::Boolean: builder = std::make_unique<arrow::BooleanBuilder>(); break;
    case arrow::TypeId::Int64: builder = std::make_unique<arrow::Int64Builder>(); break;
    case arrow::TypeId::UInt64: builder = std::make_unique<arrow::UInt64Builder>(); break;
    case arrow::TypeId::Float64: builder = std::make_unique<arrow::Float64Builder>(); break;
    case arrow::TypeId::Binary: builder = std::make_unique<arrow::BinaryBuilder>(); break;
    case arrow::TypeId::Timestamp:
      if (type->unit() == arrow::TimeUnit::Nanosecond && !type->timezone()) {
        builder = std::make_unique<arrow::TimestampBuilder>(arrow::TimeUnit::Nanosecond);
      }
      break;
    default: break;
  }
  if (!builder) return fail(QuarrixError::invalid_argument("unsupported Arrow DataType: " + type->to_string()));
  builder->reserve(kReservedRows);
  return builder;
}

// Appends one value (or null when `value` is absent or of another kind) to the builder of `type`.
void append_value(arrow::ArrayBuilder& builder, arrow::TypeId type, const OwnedValue* value, std::string& scratch) {
  if (value == nullptr) {
    builder.append_null();
    return;
  }
  switch (type) {
    case arrow::TypeId::UInt64: {
      auto& b = static_cast<arrow::UInt64Builder&>(builder);
      if (const auto* v = value->get_if<std::uint64_t>()) b.append(*v); else b.append_null();
      return;
    }
    case arrow::TypeId::Int64: {
      auto& b = static_cast<arrow::Int64Builder&>(builder);
      if (const auto* v = value->get_if<std::int64_t>()) b.append(*v); else b.append_null();
      return;
    }
    case arrow::TypeId::Float64: {
      auto& b = static_cast<arrow::Float64Builder&>(builder);
      if (const auto* v = value->get_if<double>()) b.append(*v); else b.append_null();
      return;
    }
    case arrow::TypeId::Boolean: {
      auto& b = static_cast<arrow::BooleanBuilder&>(builder);
      if (const auto* v = value->get_if<bool>()) b.append(*v); else b.append_null();
      return;
    }
    case arrow::TypeId::Timestamp: {
      auto& b = static_cast<arrow::TimestampBuilder&>(builder);
      if (const auto* v = value->get_if<DateTime>()) b.append(v->timestamp_nanos); else b.append_null();
      return;
    }
    case arrow::TypeId::Binary: {
      auto& b = static_cast<arrow::BinaryBuilder&>(builder);
      if (const auto* v = value->get_if<Bytes>()) {
        b.append(std::string_view(reinterpret_cast<const char*>(v->data.data()), v->data.size()));
      } else {
        b.append_null();
      }
      return;
    }
    case arrow::TypeId::Utf8: {
      auto& b = static_cast<arrow::StringBuilder&>(builder);
      if (const auto* v = value->get_if<std::string>()) {
        b.append(*v);
      } else {
        scratch.clear();
        append_owned_value_json(scratch, *value);
        b.append(scratch);
      }
      return;
    }
    default: builder.append_null(); return;
  }
}

}  // namespace

Result<arrow::RecordBatchPtr> build_stored_columns(const Schema& index_schema, const arrow::SchemaPtr& data_schema,
                                                   const std::vector<DocumentFields>& documents) {
  const std::size_t num_columns = data_schema->num_fields();
  std::vector<std::uint32_t> field_ids;
  field_ids.reserve(num_columns);
  for (const arrow::Field& f : data_schema->fields()) {
    const auto id = index_schema.get_field(f.name());
    if (!id) return fail(QuarrixError::invalid_argument("unknown field '" + f.name() + "'"));
    field_ids.push_back(id->field_id());
  }
  std::vector<std::unique_ptr<arrow::ArrayBuilder>> builders;
  builders.reserve(num_columns);
  for (const arrow::Field& f : data_schema->fields()) {
    auto builder = make_column_builder(f.type());
    if (!builder) return fail(builder.error());
    builders.push_back(std::move(*builder));
  }

  std::vector<const OwnedValue*> first(num_columns);
  std::string scratch;
  for (const DocumentFields& doc : documents) {
    std::fill(first.begin(), first.end(), nullptr);
    for (const auto& [field, value] : doc) {
      for (std::size_t c = 0; c < num_columns; ++c) {
        if (field_ids[c] == field && first[c] == nullptr) first[c] = &value;
      }
    }
    for (std::size_t c = 0; c < num_columns; ++c) {
      append_value(*builders[c], data_schema->field(c).type()->id(), first[c], scratch);
    }
  }

  std::vector<arrow::Array> columns;
  columns.reserve(num_columns);
  for (std::size_t c = 0; c < num_columns; ++c) {
    auto array = builders[c]->finish();
    // Only the 32-bit offsets of text and byte columns can overflow here.
    if (!array) return fail(QuarrixError::internal_error("internal panic: " + array.error().chain()));
    columns.push_back(std::move(*array));
  }
  auto batch = arrow::RecordBatch::make(data_schema, std::move(columns), static_cast<std::int64_t>(documents.size()));
  if (!batch) return fail(QuarrixError::invalid_argument("failed to build RecordBatch: " + batch.error().chain()));
  return *batch;
}

}  // namespace quarrix::client
