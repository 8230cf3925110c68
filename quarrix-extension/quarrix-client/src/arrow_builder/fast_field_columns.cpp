#include "quarrix-extension/quarrix-client/src/arrow_builder/fast_field_columns.hpp"

#include "platform/arrow/builders.hpp"
#include "platform/text/utf8.hpp"
#include "quarrix-extension/quarrix-client/src/arrow_builder/column_batches.hpp"
#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/query/typed_fast_columns.hpp"
#include "quarrix/sstable/sstable_dictionary.hpp"

namespace quarrix::client {

namespace arrow = plat::arrow;

namespace {

template <typename T>
Result<FastFieldColumns::Opened> open_typed(const std::string& name, const char* word,
                                            Result<columnar::Column<T>> column, arrow::DataTypePtr type) {
  if (!column) {
    return fail(QuarrixError::invalid_argument(std::string("fast field ") + word + " '" + name +
                                               "': " + column.error().text()));
  }
  return FastFieldColumns::Opened{name, std::move(*column), std::move(type)};
}

// The dictionary column of a text or bytes field; none when the segment holds no such column.
Result<FastFieldColumns::Opened> open_dictionary(const FastFieldReaders& readers, const std::string& name,
                                                 columnar::ColumnType kind, const char* word,
                                                 arrow::DataTypePtr type) {
  auto error = [&](const std::string& text) {
    return fail(QuarrixError::invalid_argument(std::string("fast field ") + word + " '" + name + "': " + text));
  };
  auto handle = readers.column_handles(name, kind);
  if (!handle) return error(handle.error().text());
  FastFieldColumns::Opened opened{name, std::monostate{}, std::move(type)};
  if (!*handle) return opened;
  auto column = columnar::TypedColumn::open(**handle);
  if (!column) return error(QuarrixError(column.error()).text());
  if (const auto* dictionary = column->get_if<columnar::DictionaryColumn>()) opened.column = *dictionary;
  return opened;
}

// The first row of each document, or none; rows past the values (a damaged index) count as none.
template <typename T>
void first_rows(const columnar::Column<T>& column, std::span<const DocId> docs, std::vector<std::uint32_t>& rows,
                std::vector<std::uint8_t>& validity) {
  const std::uint32_t num_rows = column.values->num_rows();
  rows.resize(docs.size());
  validity.clear();
  const bool full = std::holds_alternative<columnar::ColumnIndex::Full>(column.index.variant());
  if (full && !docs.empty() && docs.back() < num_rows) {
    std::copy(docs.begin(), docs.end(), rows.begin());
    return;
  }
  validity.assign(docs.size(), 0);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const auto [start, end] = column.index.row_range(docs[i]);
    if (start < end && start < num_rows) {
      rows[i] = start;
      validity[i] = 1;
    } else {
      rows[i] = 0;
    }
  }
}

// The value at each document's first row (left as is where the row is missing).
template <typename T>
void fill_values(const columnar::Column<T>& column, const std::vector<std::uint32_t>& rows,
                 const std::vector<std::uint8_t>& validity, std::span<T> out) {
  if (rows.empty()) return;
  if (validity.empty()) {
    if (rows.back() - rows.front() + 1 == rows.size()) {
      column.values->get_val_span(rows.front(), out);
    } else {
      column.values->get_val_batch(rows, out);
    }
    return;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (validity[i] != 0) out[i] = column.values->get_val(rows[i]);
  }
}

template <typename T, typename Out>
arrow::Array numeric_column(const columnar::Column<T>& column, std::span<const DocId> docs,
                            const arrow::DataTypePtr& type) {
  std::vector<std::uint32_t> rows;
  std::vector<std::uint8_t> validity;
  first_rows(column, docs, rows, validity);
  if constexpr (std::is_same_v<T, bool>) {
    std::unique_ptr<bool[]> values(new bool[docs.size()]());
    fill_values(column, rows, validity, std::span<bool>(values.get(), docs.size()));
    return boolean_array(std::vector<std::uint8_t>(values.get(), values.get() + docs.size()), validity);
  } else if constexpr (std::is_same_v<T, columnar::DateTime>) {
    std::vector<T> values(docs.size());
    fill_values(column, rows, validity, std::span<T>(values));
    std::vector<std::int64_t> nanos(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) nanos[i] = values[i].timestamp;
    return fixed_width_array<std::int64_t>(type, std::move(nanos), validity);
  } else {
    std::vector<T> values(docs.size());
    fill_values(column, rows, validity, std::span<T>(values));
    return fixed_width_array<Out>(type, std::move(values), validity);
  }
}

// Text or bytes through the column's dictionary. A failing dictionary read is an error; an ordinal
// the dictionary lacks, or text that is not UTF-8, is a null.
Result<arrow::Array> dictionary_column(const columnar::DictionaryColumn& column, std::span<const DocId> docs,
                                       const arrow::DataTypePtr& type) {
  const bool text = type->id() == arrow::TypeId::Utf8;
  std::vector<std::uint32_t> rows;
  std::vector<std::uint8_t> validity;
  first_rows(column.ordinal_column(), docs, rows, validity);
  std::unique_ptr<arrow::ArrayBuilder> holder =
      text ? std::unique_ptr<arrow::ArrayBuilder>(std::make_unique<arrow::StringBuilder>())
           : std::unique_ptr<arrow::ArrayBuilder>(std::make_unique<arrow::BinaryBuilder>());
  auto& builder = static_cast<arrow::BinaryLikeBuilder<std::int32_t>&>(*holder);
  builder.reserve(static_cast<std::int64_t>(docs.size()));
  builder.reserve_data(static_cast<std::int64_t>(docs.size()) * 32);
  const auto& ordinals = *column.ordinal_column().values;
  std::vector<std::uint8_t> term;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (!validity.empty() && validity[i] == 0) {
      builder.append_null();
      continue;
    }
    const std::uint64_t ord = ordinals.get_val(rows[i]);
    auto found = column.dictionary()->ord_to_term(ord, term);
    if (!found) return fail(QuarrixError(found.error()));
    const std::string_view bytes(reinterpret_cast<const char*>(term.data()), term.size());
    if (!*found || (text && !plat::is_valid_utf8(bytes))) {
      builder.append_null();
    } else {
      builder.append(bytes);
    }
  }
  auto array = builder.finish();
  if (!array) return fail(QuarrixError::internal_error("internal panic: " + array.error().chain()));
  return *array;
}

}  // namespace

Result<FastFieldColumns> FastFieldColumns::open(const Schema& index_schema, arrow::SchemaPtr data_schema,
                                                const SegmentReader& segment) {
  const FastFieldReaders& readers = segment.fast_fields();
  std::vector<Opened> columns;
  columns.reserve(data_schema->num_fields());
  for (const arrow::Field& f : data_schema->fields()) {
    const std::string& name = f.name();
    const auto field = index_schema.get_field(name);
    if (!field) return fail(QuarrixError::invalid_argument("unknown field '" + name + "'"));
    Result<Opened> opened = fail(QuarrixError::invalid_argument("unsupported fast field type for '" + name + "'"));
    switch (index_schema.get_field_entry(*field).kind()) {
      case FieldKind::U64: opened = open_typed(name, "u64", open_u64_column(readers, name), arrow::uint64()); break;
      case FieldKind::I64: opened = open_typed(name, "i64", open_i64_column(readers, name), arrow::int64()); break;
      case FieldKind::F64: opened = open_typed(name, "f64", open_f64_column(readers, name), arrow::float64()); break;
      case FieldKind::Bool: opened = open_typed(name, "bool", open_bool_column(readers, name), arrow::boolean()); break;
      case FieldKind::Date:
        opened = open_typed(name, "date", open_date_column(readers, name), arrow::timestamp(arrow::TimeUnit::Nanosecond));
        break;
      case FieldKind::Text:
        opened = open_dictionary(readers, name, columnar::ColumnType::Str, "str", arrow::utf8());
        break;
      case FieldKind::Bytes:
        opened = open_dictionary(readers, name, columnar::ColumnType::Bytes, "bytes", arrow::binary());
        break;
      default: break;
    }
    if (!opened) return fail(opened.error());
    columns.push_back(std::move(*opened));
  }
  return FastFieldColumns(std::move(data_schema), std::move(columns));
}

Result<arrow::RecordBatchPtr> FastFieldColumns::build(std::span<const DocId> docs) const {
  std::vector<arrow::Array> arrays;
  arrays.reserve(columns_.size());
  for (const Opened& opened : columns_) {
    Result<arrow::Array> array = std::visit(
        [&](const auto& column) -> Result<arrow::Array> {
          using C = std::decay_t<decltype(column)>;
          if constexpr (std::is_same_v<C, std::monostate>) {
            return null_array(opened.type, static_cast<std::int64_t>(docs.size()));
          } else if constexpr (std::is_same_v<C, columnar::DictionaryColumn>) {
            return dictionary_column(column, docs, opened.type);
          } else if constexpr (std::is_same_v<C, columnar::Column<std::uint64_t>>) {
            return numeric_column<std::uint64_t, std::uint64_t>(column, docs, opened.type);
          } else if constexpr (std::is_same_v<C, columnar::Column<std::int64_t>>) {
            return numeric_column<std::int64_t, std::int64_t>(column, docs, opened.type);
          } else if constexpr (std::is_same_v<C, columnar::Column<double>>) {
            return numeric_column<double, double>(column, docs, opened.type);
          } else if constexpr (std::is_same_v<C, columnar::Column<bool>>) {
            return numeric_column<bool, bool>(column, docs, opened.type);
          } else {
            return numeric_column<columnar::DateTime, std::int64_t>(column, docs, opened.type);
          }
        },
        opened.column);
    if (!array) return fail(array.error());
    arrays.push_back(std::move(*array));
  }
  auto batch = arrow::RecordBatch::make(data_schema_, std::move(arrays), static_cast<std::int64_t>(docs.size()));
  if (!batch) {
    return fail(QuarrixError::invalid_argument("failed to build fast field RecordBatch: " + batch.error().chain()));
  }
  return *batch;
}

Result<arrow::RecordBatchPtr> build_fast_field_batch(const Schema& index_schema, const arrow::SchemaPtr& data_schema,
                                                     const Searcher& searcher, std::span<const DocAddress> addresses) {
  if (addresses.empty()) return build_null_batch(data_schema, 0);
  const std::uint32_t segment = addresses.front().segment_ord;
  auto columns = FastFieldColumns::open(index_schema, data_schema, searcher.segment_reader(segment));
  if (!columns) return fail(columns.error());
  std::vector<DocId> docs;
  docs.reserve(addresses.size());
  for (const DocAddress& a : addresses) docs.push_back(a.doc_id);
  return columns->build(docs);
}

}  // namespace quarrix::client
