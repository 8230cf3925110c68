/*
 * Builds Arrow columns from stored documents, row by row. Creation resolves the projected names to
 * index field ids and makes a typed builder per column; each added document, as raw stored bytes
 * or as decoded fields, then puts the first value of a field into its columns. Closing the row
 * fills the columns left over with nulls, which keeps all builders at the same length. Finishing
 * turns the builders into arrays and joins them under the data schema with the counted rows.
 */
#include "quarrix-extension/quarrix-client/src/arrow_builder/stored_columns.hpp"

#include "quarrix-extension/quarrix-client/src/arrow_builder/date_units.hpp"
#include "quarrix-extension/quarrix-client/src/arrow_builder/var_column_builder.hpp"

#include <limits>
#include <memory>

#include "platform/arrow/builders.hpp"
#include "platform/text/utf8.hpp"
#include "quarrix/src/schema/value_json_text.hpp"

namespace quarrix::client {

namespace arrow = plat::arrow;

namespace {

// Column builders are made for this many rows and grow as needed.
constexpr std::int64_t kReservedRows = 1024;

// Exactly one of the two builders is set, as make_column decides from the type; the casts in
// append_value depend on that pairing.
struct Column {
  arrow::TypeId type;
  std::unique_ptr<arrow::ArrayBuilder> fixed;  // numbers, bools, timestamps
  std::unique_ptr<VarColumnBuilder> var;              // Utf8, Binary
  bool filled = false;                         // this row has its value
  arrow::TimeUnit unit = arrow::TimeUnit::Nanosecond;  // timestamps
};

Result<Column> make_column(const arrow::DataTypePtr& type) {
  Column c{type->id(), nullptr, nullptr, false, arrow::TimeUnit::Nanosecond};
  switch (type->id()) {
    case arrow::TypeId::Utf8:
    case arrow::TypeId::Binary: c.var = std::make_unique<VarColumnBuilder>(type); return c;
    case arrow::TypeId::Boolean: c.fixed = std::make_unique<arrow::BooleanBuilder>(); break;
    case arrow::TypeId::Int64: c.fixed = std::make_unique<arrow::Int64Builder>(); break;
    case arrow::TypeId::UInt64: c.fixed = std::make_unique<arrow::UInt64Builder>(); break;
    case arrow::TypeId::Float64: c.fixed = std::make_unique<arrow::Float64Builder>(); break;
    case arrow::TypeId::Timestamp:
      // A timestamp with a time zone gets no builder and so ends in the unsupported-type error
      // below.
      if (!type->timezone()) {
        c.unit = type->unit();
        c.fixed = std::make_unique<arrow::TimestampBuilder>(c.unit);
      }
      break;
    default: break;
  }
  // One check covers both the types without a case and the refused timestamps. Text and binary
  // columns have already returned.
  if (!c.fixed) return fail(QuarrixError::invalid_argument("unsupported Arrow DataType: " + type->to_string()));
  c.fixed->reserve(kReservedRows);
  return c;
}

// Appends a decoded value (null when it has another kind than the column's).
void append_value(Column& c, const OwnedValue& value, std::string& scratch) {
  // The kinds must match exactly, with no conversion between numbers: a signed 5 in a UInt64
  // column becomes a null. Each path appends one entry, which the equal length of the columns
  // rests on.
  switch (c.type) {
    case arrow::TypeId::UInt64: {
      auto& b = static_cast<arrow::UInt64Builder&>(*c.fixed);
      if (const auto* v = value.get_if<std::uint64_t>()) b.append(*v); else b.append_null();
      return;
    }
    case arrow::TypeId::Int64: {
      auto& b = static_cast<arrow::Int64Builder&>(*c.fixed);
      if (const auto* v = value.get_if<std::int64_t>()) b.append(*v); else b.append_null();
      return;
    }
    case arrow::TypeId::Float64: {
      auto& b = static_cast<arrow::Float64Builder&>(*c.fixed);
      if (const auto* v = value.get_if<double>()) b.append(*v); else b.append_null();
      return;
    }
    case arrow::TypeId::Boolean: {
      auto& b = static_cast<arrow::BooleanBuilder&>(*c.fixed);
      if (const auto* v = value.get_if<bool>()) b.append(*v); else b.append_null();
      return;
    }
    case arrow::TypeId::Timestamp: {
      auto& b = static_cast<arrow::TimestampBuilder&>(*c.fixed);
      if (const auto* v = value.get_if<DateTime>()) {
        b.append(nanos_to_time_unit(v->timestamp_nanos, c.unit));
      } else {
        b.append_null();
      }
      return;
    }
    case arrow::TypeId::Binary:
      if (const auto* v = value.get_if<Bytes>()) {
        c.var->append(std::string_view(reinterpret_cast<const char*>(v->data.data()), v->data.size()));
      } else {
        c.var->append_null();
      }
      return;
    case arrow::TypeId::Utf8:
      // A string goes in as it is, without JSON quotes; other kinds except null are written as
      // JSON text.
      if (const auto* v = value.get_if<std::string>()) {
        c.var->append(*v);
      } else if (value.is<NullValue>()) {
        c.var->append_null();  // a row without a JSON object
      } else {
        // The buffer is shared by all rows to reuse its memory. The JSON writer appends, so
        // without clearing, the previous value would stay in front.
        scratch.clear();
        append_owned_value_json(scratch, value);
        c.var->append(scratch);
      }
      return;
    default: c.fixed->append_null(); return;
  }
}

void append_null(Column& c) {
  if (c.var) {
    c.var->append_null();
  } else {
    c.fixed->append_null();
  }
}

// Marks a failed read of the stored bytes as a corrupted value, so that it surfaces as a
// deserialization error and not as a plain I/O error.
QuarrixError corrupted(const IoError& error) {
  return QuarrixError(DeserializeError::corrupted_value(share(IoError(error))));
}

}  // namespace

struct StoredColumnsBuilder::Impl {
  arrow::SchemaPtr data_schema;
  std::vector<Column> columns;
  // Columns of each index field id (a field may be projected twice).
  std::vector<std::vector<std::uint32_t>> by_field;
  // Counted separately from the builders, so a schema without columns still knows its rows.
  std::int64_t rows = 0;
  std::string scratch;

  // The columns of `field` still without a value in this row.
  bool wanted(std::uint32_t field) const {
    // An id beyond the index schema is treated as not projected, so its value is passed over
    // without an error.
    if (field >= by_field.size()) return false;
    for (std::uint32_t c : by_field[field]) {
      if (!columns[c].filled) return true;
    }
    return false;
  }
  // Must run once per document, after its last value. A document without any projected field still
  // becomes a row, made of nulls, and the cleared flags let the next document fill the columns
  // again.
  void end_row() {
    for (Column& c : columns) {
      if (!c.filled) append_null(c);
      c.filled = false;
    }
    ++rows;
  }
};

StoredColumnsBuilder::StoredColumnsBuilder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StoredColumnsBuilder::StoredColumnsBuilder(StoredColumnsBuilder&&) noexcept = default;
StoredColumnsBuilder& StoredColumnsBuilder::operator=(StoredColumnsBuilder&&) noexcept = default;
StoredColumnsBuilder::~StoredColumnsBuilder() = default;

Result<StoredColumnsBuilder> StoredColumnsBuilder::create(const Schema& index_schema, arrow::SchemaPtr data_schema) {
  auto impl = std::make_unique<Impl>();
  // One list per index field, so the ids that the same schema returns below are valid positions.
  impl->by_field.resize(index_schema.num_fields());
  for (std::uint32_t c = 0; c < data_schema->num_fields(); ++c) {
    const auto id = index_schema.get_field(data_schema->field(c).name());
    if (!id) return fail(QuarrixError::invalid_argument("unknown field '" + data_schema->field(c).name() + "'"));
    // Stores the column's position in the data schema. For the fields title, year, title the list
    // of title is 0, 2, and one stored value fills both.
    impl->by_field[id->field_id()].push_back(c);
  }
  // Built in data schema order, which makes the positions stored in by_field valid indexes here.
  impl->columns.reserve(data_schema->num_fields());
  for (const arrow::Field& f : data_schema->fields()) {
    auto column = make_column(f.type());
    if (!column) return fail(column.error());
    impl->columns.push_back(std::move(*column));
  }
  impl->data_schema = std::move(data_schema);
  return StoredColumnsBuilder(std::move(impl));
}

// Walks the stored form: a count, then for each value a 4-byte field id, a kind header and the
// payload. An error can leave the row half appended, with some columns longer than others, so the
// builder must not be used after one.
Status StoredColumnsBuilder::add_stored_bytes(std::span<const std::uint8_t> bytes, std::uint8_t store_version) {
  Impl& s = *impl_;
  ByteReader reader(bytes);
  auto count = reader.read_vint();
  if (!count) return fail(corrupted(count.error()));
  for (std::uint64_t k = 0; k < *count; ++k) {
    auto id = reader.read_exact(4);
    if (!id) return fail(corrupted(id.error()));
    // The id is little-endian: the bytes 2, 1, 0, 0 give 2 + 256 = 258.
    const std::uint32_t field = static_cast<std::uint32_t>((*id)[0]) | (static_cast<std::uint32_t>((*id)[1]) << 8) |
                                (static_cast<std::uint32_t>((*id)[2]) << 16) |
                                (static_cast<std::uint32_t>((*id)[3]) << 24);
    // 65'535 is still accepted, 65'536 is refused.
    if (field > 0xFFFF) return fail(QuarrixError::internal_error("internal panic: support only up to u16::MAX field ids"));
    auto header = read_value_kind(reader, store_version);
    if (!header) return fail(QuarrixError(header.error()));
    // Looked up before the payload, but the payload is consumed either way, because the next value
    // starts right behind it.
    const bool wanted = s.wanted(field);
    if (header->kind == DocumentValueType::String) {
      // Text goes from the stored bytes into the columns without a copy in between.
      auto n = reader.read_vint();
      if (!n) return fail(corrupted(n.error()));
      auto text = reader.read_exact(*n);
      if (!text) return fail(corrupted(text.error()));
      // Stands after the read, so the reader is already past the text; what is skipped here is the
      // validation and the copy.
      if (!wanted) continue;
      const std::string_view view(reinterpret_cast<const char*>(text->data()), text->size());
      // Checked once for all columns of the field. Text of fields that are not wanted is not
      // validated.
      if (!plat::is_valid_utf8(view)) return fail(corrupted(IoError::invalid_data("stream did not contain valid UTF-8")));
      for (std::uint32_t c : s.by_field[field]) {
        Column& column = s.columns[c];
        if (column.filled) continue;
        column.filled = true;
        if (column.type == arrow::TypeId::Utf8) {
          column.var->append(view);
        } else {
          // Text in a column of another type is a null, and the column still counts as filled: a
          // later value of the field does not replace it.
          append_null(column);
        }
      }
      continue;
    }
    // Decoded even when not wanted, since decoding is what moves the reader to the next value.
    auto value = decode_stored_value(reader, *header);
    if (!value) return fail(QuarrixError(value.error()));
    if (!wanted) continue;
    for (std::uint32_t c : s.by_field[field]) {
      Column& column = s.columns[c];
      if (column.filled) continue;
      column.filled = true;
      append_value(column, *value, s.scratch);
    }
  }
  s.end_row();
  return {};
}

// The amount applies to each text or binary column, not to all of them together, so n such columns
// reserve n times the bytes.
void StoredColumnsBuilder::reserve_text(std::size_t bytes) {
  for (Column& c : impl_->columns) {
    if (c.var) c.var->reserve_data(bytes);
  }
}

// Follows the same first-value rule as the stored bytes, but on values already decoded, so nothing
// can fail here and text is not validated again.
void StoredColumnsBuilder::add_document(const DocumentFields& document) {
  Impl& s = *impl_;
  for (const auto& [field, value] : document) {
    if (!s.wanted(field)) continue;
    for (std::uint32_t c : s.by_field[field]) {
      Column& column = s.columns[c];
      if (column.filled) continue;
      column.filled = true;
      append_value(column, value, s.scratch);
    }
  }
  s.end_row();
}

// Ends the builder's use: the row count is not set back, so a second call would not start from an
// empty batch.
Result<arrow::RecordBatchPtr> StoredColumnsBuilder::finish() {
  Impl& s = *impl_;
  std::vector<arrow::Array> arrays;
  arrays.reserve(s.columns.size());
  for (Column& c : s.columns) {
    // The immediately called lambda gives both arms the same result type and turns a failure of
    // the plain Arrow builders into an internal error.
    auto array = c.var ? c.var->finish() : [&]() -> Result<arrow::Array> {
      auto a = c.fixed->finish();
      if (!a) return fail(QuarrixError::internal_error("internal panic: " + a.error().chain()));
      return *a;
    }();
    if (!array) return fail(array.error());
    arrays.push_back(std::move(*array));
  }
  auto batch = arrow::RecordBatch::make(s.data_schema, std::move(arrays), s.rows);
  if (!batch) return fail(QuarrixError::invalid_argument("failed to build RecordBatch: " + batch.error().chain()));
  return *batch;
}

// The convenience path for decoded documents; an empty list yields a batch of 0 rows that still
// has the schema's columns.
Result<arrow::RecordBatchPtr> build_stored_columns(const Schema& index_schema, const arrow::SchemaPtr& data_schema,
                                                   const std::vector<DocumentFields>& documents) {
  auto builder = StoredColumnsBuilder::create(index_schema, data_schema);
  if (!builder) return fail(builder.error());
  for (const DocumentFields& doc : documents) builder->add_document(doc);
  return builder->finish();
}

}  // namespace quarrix::client
