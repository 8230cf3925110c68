/*
 * Turns a segment's fast fields into Arrow record batches. Opening resolves the data schema's
 * names against the index schema and keeps one column per field; building maps document ids to
 * value rows, reads the values in bulk where the rows allow it and marks missing ones in a
 * validity vector. Text and bytes take a second step from ordinals to terms, through a copy of the
 * whole dictionary or one sorted lookup per batch. That copy and a lookup counter carry over from
 * batch to batch. The row shortcuts count on ascending document ids without duplicates.
 */
#include "quarrix-extension/quarrix-client/src/arrow_builder/fast_field_columns.hpp"

#include <algorithm>
#include <limits>

#include "platform/arrow/builders.hpp"
#include "platform/text/utf8.hpp"
#include "quarrix-extension/quarrix-client/src/arrow_builder/column_batches.hpp"
#include "quarrix-extension/quarrix-client/src/arrow_builder/date_units.hpp"
#include "quarrix-extension/quarrix-client/src/arrow_builder/var_column_builder.hpp"
#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/query/typed_fast_columns.hpp"
#include "quarrix/sstable/sstable_dictionary.hpp"

namespace quarrix::client {

namespace arrow = plat::arrow;

namespace {

// Pairs an opened column with its Arrow type, or wraps the failure in a message that names the
// field. A success holds a real column; the monostate that stands for nulls comes from
// open_dictionary alone.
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
  // The monostate stays in place, and build turns it into a column of nulls of this type, so a
  // segment without the field is no error.
  if (!*handle) return opened;
  auto column = columnar::TypedColumn::open(**handle);
  if (!column) return error(QuarrixError(column.error()).text());
  // A column that opens as something other than a dictionary also leaves the monostate, and so
  // reads as nulls.
  if (const auto* dictionary = column->get_if<columnar::DictionaryColumn>()) opened.column = *dictionary;
  return opened;
}

// True when the documents are consecutive and each is its own row of a column with one value per
// document: a full scan then decodes the rows as one run.
template <typename T>
bool dense_full_rows(const columnar::Column<T>& column, std::span<const DocId> docs) {
  // The emptiness test has to come first because back() and front() need an element. With
  // ascending distinct ids the span decides consecutiveness: 5, 6, 7 gives 7 - 5 + 1 = 3, the
  // size, while 5, 7 gives 3 against a size of 2.
  return !docs.empty() && std::holds_alternative<columnar::ColumnIndex::Full>(column.index.variant()) &&
         docs.back() < column.values->num_rows() && docs.back() - docs.front() + 1 == docs.size();
}

// The first row of each document, or none; rows past the values (a damaged index) count as none.
template <typename T>
void first_rows(const columnar::Column<T>& column, std::span<const DocId> docs, std::vector<std::uint32_t>& rows,
                std::vector<std::uint8_t>& validity) {
  const std::uint32_t num_rows = column.values->num_rows();
  rows.resize(docs.size());
  validity.clear();
  const bool full = std::holds_alternative<columnar::ColumnIndex::Full>(column.index.variant());
  // In a full index the row is the document id, and with ascending ids checking the last one
  // covers the rest. The empty validity tells the callers that no row is missing. If the check
  // fails, the loop below sorts out the rows one by one.
  if (full && !docs.empty() && docs.back() < num_rows) {
    std::copy(docs.begin(), docs.end(), rows.begin());
    return;
  }
  // From here on validity has an entry per document, even if all of them turn out to have a value;
  // the callers then read value by value.
  validity.assign(docs.size(), 0);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // The range is half open: [4, 7) holds three values and yields row 4, [4, 4) holds none and
    // yields a null.
    const auto [start, end] = column.index.row_range(docs[i]);
    if (start < end && start < num_rows) {
      rows[i] = start;
      validity[i] = 1;
    } else {
      // A placeholder that keeps rows aligned with docs; readers must look at validity before
      // using it.
      rows[i] = 0;
    }
  }
}

// The value at each document's first row (left as is where the row is missing).
template <typename T>
void fill_values(const columnar::Column<T>& column, const std::vector<std::uint32_t>& rows,
                 const std::vector<std::uint8_t>& validity, std::span<T> out) {
  // Guards the front() and back() calls below.
  if (rows.empty()) return;
  if (validity.empty()) {
    if (rows.back() - rows.front() + 1 == rows.size()) {
      column.values->get_val_span(rows.front(), out);
    } else {
      column.values->get_val_batch(rows, out);
    }
    return;
  }
  // Missing rows are skipped because their row number is only a placeholder; the caller's initial
  // value stays in out.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (validity[i] != 0) out[i] = column.values->get_val(rows[i]);
  }
}

// The values of the documents' first rows into `out`; `validity` is left empty when every document
// has a value.
template <typename T>
void read_values(const columnar::Column<T>& column, std::span<const DocId> docs, std::vector<std::uint8_t>& validity,
                 std::span<T> out) {
  // The common full scan needs no row list at all, since the first document id is also the first
  // row. Validity is cleared so that nothing left in the caller's vector is taken for nulls.
  if (dense_full_rows(column, docs)) {
    validity.clear();
    column.values->get_val_span(docs.front(), out);
    return;
  }
  std::vector<std::uint32_t> rows;
  first_rows(column, docs, rows, validity);
  fill_values(column, rows, validity, out);
}

// Reads the values into a zero-initialised buffer and hands them over with their validity, so a
// missing row carries a zero under its null. Out is the element type of the last branch; booleans
// and dates have fixed array types of their own.
template <typename T, typename Out>
arrow::Array numeric_column(const columnar::Column<T>& column, std::span<const DocId> docs,
                            const arrow::DataTypePtr& type) {
  std::vector<std::uint8_t> validity;
  if constexpr (std::is_same_v<T, bool>) {
    // std::vector<bool> packs its elements into bits and cannot back a std::span<bool>, hence the
    // plain array. The trailing parentheses set it to false.
    std::unique_ptr<bool[]> values(new bool[docs.size()]());
    read_values(column, docs, validity, std::span<bool>(values.get(), docs.size()));
    return boolean_array(std::vector<std::uint8_t>(values.get(), values.get() + docs.size()), validity);
  } else if constexpr (std::is_same_v<T, columnar::DateTime>) {
    std::vector<T> values(docs.size());
    read_values(column, docs, validity, std::span<T>(values));
    std::vector<std::int64_t> counts(values.size());
    // The unit was chosen in open from the field's precision, so the counts match the type the
    // array is labelled with. In a millisecond column 1'500'999 ns becomes 1.
    const arrow::TimeUnit unit = type->unit();
    for (std::size_t i = 0; i < values.size(); ++i) counts[i] = nanos_to_time_unit(values[i].timestamp, unit);
    return fixed_width_array<std::int64_t>(type, std::move(counts), validity);
  } else {
    std::vector<T> values(docs.size());
    read_values(column, docs, validity, std::span<T>(values));
    return fixed_width_array<Out>(type, std::move(values), validity);
  }
}

// Decoded terms are kept up to this many bytes; larger dictionaries are read term by term.
constexpr std::size_t kMaxDecodedBytes = std::size_t{512} << 20;

// Most terms are short ASCII, checked here without the general UTF-8 validation.
bool is_ascii(std::span<const std::uint8_t> bytes) {
  // The OR keeps the top bit of any byte that has it set, so one comparison at the end settles the
  // whole term. An empty term counts as ASCII.
  std::uint8_t any = 0;
  for (std::uint8_t b : bytes) any |= b;
  return any < 0x80;
}

// Every term of the dictionary in ordinal order; none when it holds more than kMaxDecodedBytes.
IoResult<std::shared_ptr<const FastFieldColumns::DecodedTerms>> decode_terms(const sstable::SSTableDictionary& dict) {
  // Three parallel stores indexed by ordinal: the stream runs in ordinal order, so the n-th key
  // appended is the term of ordinal n. Skipping a key would shift all later terms.
  auto decoded = std::make_shared<FastFieldColumns::DecodedTerms>();
  decoded->ends.reserve(dict.num_terms());
  decoded->utf8.reserve(dict.num_terms());
  // A first guess of the key bytes, so that the text is not copied over and over while it grows.
  decoded->bytes.reserve(std::min<std::uint64_t>(dict.num_terms() * 16, kMaxDecodedBytes));
  auto stream = dict.stream_range(sstable::Bound::unbounded(), sstable::Bound::unbounded());
  if (!stream) return tl::unexpected(stream.error());
  for (;;) {
    auto more = stream->advance();
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    const auto key = stream->key();
    // A null pointer is not an error: the caller falls back to looking up the batch's own
    // ordinals. A total of exactly the limit is still kept.
    if (decoded->bytes.size() + key.size() > kMaxDecodedBytes) return std::shared_ptr<const FastFieldColumns::DecodedTerms>();
    const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
    decoded->bytes.append(text);
    // Only ends are stored, as a term starts where the one before it stops: "ab" and "cde" give
    // the ends 2 and 5.
    decoded->ends.push_back(decoded->bytes.size());
    // Invalid text is flagged, not dropped, because the ordinals must stay aligned and a bytes
    // column takes such terms as they are.
    decoded->utf8.push_back(is_ascii(key) || plat::is_valid_utf8(text) ? 1 : 0);
  }
  return std::shared_ptr<const FastFieldColumns::DecodedTerms>(std::move(decoded));
}

// Text or bytes through the column's dictionary. A failing dictionary read is an error; an ordinal
// the dictionary lacks, or text that is not UTF-8, is a null.
Result<arrow::Array> dictionary_column(const FastFieldColumns::Opened& opened, const columnar::DictionaryColumn& column,
                                       std::span<const DocId> docs, std::uint64_t expected_rows) {
  const bool text = opened.type->id() == arrow::TypeId::Utf8;
  std::vector<std::uint32_t> rows;
  std::vector<std::uint8_t> validity;
  const bool dense = dense_full_rows(column.ordinal_column(), docs);
  // In the dense case rows and validity both stay empty, which the code below reads as no nulls.
  if (!dense) first_rows(column.ordinal_column(), docs, rows, validity);
  const sstable::SSTableDictionary& dict = *column.dictionary();
  // Term-by-term lookups decode a dictionary block each; a scan over a fair share of the terms reads
  // the dictionary once instead.
  const bool many = expected_rows * 4 >= dict.num_terms() || (opened.lookups + docs.size()) * 64 >= dict.num_terms();
  // With 1'000'000 terms the dictionary is decoded once 250'000 rows are expected, or once past
  // lookups plus this batch reach 15'625. An expected count of 0 leaves the decision to the
  // lookups, unless the dictionary is empty. A copy already held is reused.
  if (!opened.decoded && many) {
    auto decoded = decode_terms(dict);
    if (!decoded) return fail(QuarrixError(decoded.error()));
    opened.decoded = std::move(*decoded);
  }
  // Counted after the test, which adds this batch itself; rows without a value count too. This
  // counter and the decoded terms change inside a const call without a lock, so builds on one
  // object must not overlap.
  opened.lookups += docs.size();
  // Null when the terms were not decoded, which selects the second path below.
  const FastFieldColumns::DecodedTerms* terms = opened.decoded.get();

  const auto& ordinals = *column.ordinal_column().values;
  // Starts as zeros, so a row without a value keeps ordinal 0. That is also a real term's ordinal,
  // and validity has to be checked before an ordinal is used.
  std::vector<std::uint64_t> ords(docs.size());
  if (dense) {
    ordinals.get_val_span(docs.front(), ords);
  } else if (validity.empty()) {
    if (!rows.empty() && rows.back() - rows.front() + 1 == rows.size()) {
      ordinals.get_val_span(rows.front(), ords);
    } else {
      ordinals.get_val_batch(rows, ords);
    }
  } else {
    for (std::size_t i = 0; i < docs.size(); ++i) {
      if (validity[i] != 0) ords[i] = ordinals.get_val(rows[i]);
    }
  }

  VarColumnBuilder builder(opened.type);
  if (terms != nullptr) {
    builder.reserve_data(docs.size() * 32);
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const std::uint64_t ord = ords[i];
      // The order of the tests matters: validity rules out the placeholder ordinal, the range
      // check protects the utf8 access after it. For a bytes column the UTF-8 flag is ignored.
      if ((!validity.empty() && validity[i] == 0) || ord >= terms->ends.size() || (text && terms->utf8[ord] == 0)) {
        builder.append_null();
        continue;
      }
      // With the ends 2 and 5, ordinal 1 covers bytes 2 to 5; ordinal 0 has no predecessor and
      // starts at 0.
      const std::uint64_t start = ord == 0 ? 0 : terms->ends[ord - 1];
      builder.append(std::string_view(terms->bytes).substr(start, terms->ends[ord] - start));
    }
    return builder.finish();
  }

  // The batch's distinct ordinals in order, resolved in one pass over the dictionary (each block
  // decoded once), then placed in row order.
  std::vector<std::uint64_t> wanted;
  // Rows without a value are left out, or their placeholder would fetch the term of ordinal 0 for
  // nothing.
  wanted.reserve(docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (validity.empty() || validity[i] != 0) wanted.push_back(ords[i]);
  }
  // The binary searches below rely on this order. Row ordinals 7, 3, 7 become 3, 7, and the rows
  // then find positions 1, 0, 1.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<std::uint64_t> starts(wanted.size(), 0);
  std::vector<std::uint64_t> lengths(wanted.size(), 0);
  std::vector<std::uint8_t> usable(wanted.size(), 0);  // found, and UTF-8 where the column is text
  std::string found_bytes;
  // The position k refers to wanted, not to a row. An ordinal for which no term arrives keeps
  // usable at 0 and ends as a null, so such a gap does not fail the batch.
  auto resolved = dict.ords_to_terms(wanted, [&](std::size_t k, std::span<const std::uint8_t> key) {
    const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
    // Returning before anything is stored leaves usable at 0 and the length at 0, so the term adds
    // nothing to the total either.
    if (text && !is_ascii(key) && !plat::is_valid_utf8(bytes)) return;
    // Offsets are kept instead of views because found_bytes may move its storage as it grows.
    starts[k] = found_bytes.size();
    lengths[k] = key.size();
    usable[k] = 1;
    found_bytes.append(bytes);
  });
  if (!resolved) return fail(QuarrixError(resolved.error()));
  std::size_t total = 0;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (!validity.empty() && validity[i] == 0) continue;
    // Sums over rows, not over distinct terms, since the builder gets a copy per row: a 2-byte
    // term in three rows counts 6. The search hits exactly, as the ordinals of rows with a value
    // are all in wanted.
    total += lengths[std::lower_bound(wanted.begin(), wanted.end(), ords[i]) - wanted.begin()];
  }
  // A batch past Arrow's 2 GiB of text fails in the builder; nothing is reserved for it.
  if (total <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) builder.reserve_data(total);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (!validity.empty() && validity[i] == 0) {
      builder.append_null();
      continue;
    }
    const std::size_t k = std::lower_bound(wanted.begin(), wanted.end(), ords[i]) - wanted.begin();
    // Tested through usable and not through the length, because an empty term is a valid value and
    // must not become a null.
    if (usable[k] == 0) {
      builder.append_null();
    } else {
      builder.append(std::string_view(found_bytes).substr(starts[k], lengths[k]));
    }
  }
  return builder.finish();
}

}  // namespace

// The Arrow type of a column follows the index entry; the data schema supplies names and order
// here and meets the arrays again in build. The first field that fails ends the opening, so no
// partly opened set is returned.
Result<FastFieldColumns> FastFieldColumns::open(const Schema& index_schema, arrow::SchemaPtr data_schema,
                                                const SegmentReader& segment, std::uint64_t expected_rows) {
  const FastFieldReaders& readers = segment.fast_fields();
  std::vector<Opened> columns;
  columns.reserve(data_schema->num_fields());
  for (const arrow::Field& f : data_schema->fields()) {
    const std::string& name = f.name();
    const auto field = index_schema.get_field(name);
    if (!field) return fail(QuarrixError::invalid_argument("unknown field '" + name + "'"));
    // Starts out as the error, so a kind without a case below falls through to it.
    Result<Opened> opened = fail(QuarrixError::invalid_argument("unsupported fast field type for '" + name + "'"));
    switch (index_schema.get_field_entry(*field).kind()) {
      case FieldKind::U64: opened = open_typed(name, "u64", open_u64_column(readers, name), arrow::uint64()); break;
      case FieldKind::I64: opened = open_typed(name, "i64", open_i64_column(readers, name), arrow::int64()); break;
      case FieldKind::F64: opened = open_typed(name, "f64", open_f64_column(readers, name), arrow::float64()); break;
      case FieldKind::Bool: opened = open_typed(name, "bool", open_bool_column(readers, name), arrow::boolean()); break;
      case FieldKind::Date:
        opened = open_typed(name, "date", open_date_column(readers, name),
                            arrow::timestamp(date_time_unit(index_schema.get_field_entry(*field))));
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
  return FastFieldColumns(std::move(data_schema), std::move(columns), expected_rows);
}

// Produces the arrays in the order of the data schema, since open pushed the columns in that
// order, and gives them all one row per document.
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
            return dictionary_column(opened, column, docs, expected_rows_);
          } else if constexpr (std::is_same_v<C, columnar::Column<std::uint64_t>>) {
            return numeric_column<std::uint64_t, std::uint64_t>(column, docs, opened.type);
          } else if constexpr (std::is_same_v<C, columnar::Column<std::int64_t>>) {
            return numeric_column<std::int64_t, std::int64_t>(column, docs, opened.type);
          } else if constexpr (std::is_same_v<C, columnar::Column<double>>) {
            return numeric_column<double, double>(column, docs, opened.type);
          } else if constexpr (std::is_same_v<C, columnar::Column<bool>>) {
            return numeric_column<bool, bool>(column, docs, opened.type);
          } else {
            // The one alternative left is the date column, whose values leave as 64-bit counts of
            // the type's unit.
            return numeric_column<columnar::DateTime, std::int64_t>(column, docs, opened.type);
          }
        },
        opened.column);
    if (!array) return fail(array.error());
    arrays.push_back(std::move(*array));
  }
  // The row count is passed explicitly and does not depend on there being any array.
  auto batch = arrow::RecordBatch::make(data_schema_, std::move(arrays), static_cast<std::int64_t>(docs.size()));
  if (!batch) {
    return fail(QuarrixError::invalid_argument("failed to build fast field RecordBatch: " + batch.error().chain()));
  }
  return *batch;
}

Result<arrow::RecordBatchPtr> build_fast_field_batch(const Schema& index_schema, const arrow::SchemaPtr& data_schema,
                                                     const Searcher& searcher, std::span<const DocAddress> addresses) {
  // There is no first address to take the segment from, so the types come from the data schema and
  // no column is opened.
  if (addresses.empty()) return build_null_batch(data_schema, 0);
  const std::uint32_t segment = addresses.front().segment_ord;
  auto columns = FastFieldColumns::open(index_schema, data_schema, searcher.segment_reader(segment), addresses.size());
  if (!columns) return fail(columns.error());
  std::vector<DocId> docs;
  docs.reserve(addresses.size());
  // The segment ordinals are dropped here without comparison: an address of another segment would
  // be read as a document of the first one. The ids must already be ascending, as build expects.
  for (const DocAddress& a : addresses) docs.push_back(a.doc_id);
  return columns->build(docs);
}

}  // namespace quarrix::client
