/*
 * Adds an Arrow record batch to a segment column by column, following a plan that pairs batch
 * columns with schema fields. Work that can refuse the input runs first and leaves the writer
 * untouched: columns are resolved and checked, then JSON text is parsed into objects. After that
 * the rows are recorded in passes over the same document numbers: terms and fieldnorms, fast
 * columns, JSON columns, and finally stored documents row by row. The document count moves only
 * once these passes are through. A failure reported during recording marks the writer as failed,
 * and later batches are then refused.
 */
#include "quarrix/src/indexer/arrow_batch_writer.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_value.hpp"
#include "quarrix/common/vint.hpp"
#include "quarrix/src/fastfield/json_fast_recorder.hpp"
#include "quarrix/src/fieldnorm/fieldnorms_writer.hpp"
#include "quarrix/src/indexer/stored_document_writer.hpp"

namespace quarrix {

namespace {

using plat::arrow::Array;
using plat::arrow::TimeUnit;
using plat::arrow::TypeId;

// Flipping the top bit of a signed value makes its unsigned big-endian bytes sort in numeric
// order: -1 becomes 0x7fff..., just below 0, which becomes 0x8000....
constexpr std::uint64_t kSignBit = 0x8000000000000000ULL;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// One plan column resolved against its batch column and schema field, checked before any row is
// recorded. Values are read straight from the Arrow buffers.
struct Column {
  // The pointers are borrowed from the plan, the schema and the batch, which must all outlive the
  // column.
  const ColumnPlanEntry* plan = nullptr;
  const FieldEntry* field = nullptr;
  const Array* array = nullptr;
  TypeId type = TypeId::Null;
  // A sliced array shares its parent's buffers, so row 0 sits at this position. The accessors add
  // it to the row, and a missing addition would read rows outside the slice.
  std::int64_t offset = 0;
  const std::uint8_t* validity = nullptr;  // only when the array has nulls
  const std::uint8_t* values = nullptr;
  const std::int32_t* offsets = nullptr;  // Utf8
  std::int64_t date_factor = 1;           // nanoseconds per Timestamp unit

  // Values of absent rows carry no meaning, so callers test this before they read a row.
  bool present(std::int64_t row) const {
    return validity == nullptr || plat::arrow::bits::get(validity, offset + row);
  }
  // Entry n of the offsets is where value n begins and entry n + 1 where it ends: "ab" and "cde"
  // have offsets 0, 2, 5, so row 1 is bytes 2 to 5. The view points into the Arrow buffer and
  // copies nothing.
  std::string_view text(std::int64_t row) const {
    const std::int32_t begin = offsets[offset + row];
    const std::int32_t end = offsets[offset + row + 1];
    return {reinterpret_cast<const char*>(values) + begin, static_cast<std::size_t>(end - begin)};
  }
  template <typename T>
  T fixed(std::int64_t row) const {
    T out;
    // Copying the bytes makes no demand on the buffer's alignment. T must have the width of the
    // array's type, as the stride is taken from it.
    std::memcpy(&out, values + (offset + row) * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
    return out;
  }
  // Narrower arrays are read at their own width and then widened, so one field type accepts four
  // array types.
  std::uint64_t u64(std::int64_t row) const {
    switch (type) {
      case TypeId::UInt8: return fixed<std::uint8_t>(row);
      case TypeId::UInt16: return fixed<std::uint16_t>(row);
      case TypeId::UInt32: return fixed<std::uint32_t>(row);
      default: return fixed<std::uint64_t>(row);
    }
  }
  // Widening keeps the sign: an Int8 of -1 becomes the 64-bit -1.
  std::int64_t i64(std::int64_t row) const {
    switch (type) {
      case TypeId::Int8: return fixed<std::int8_t>(row);
      case TypeId::Int16: return fixed<std::int16_t>(row);
      case TypeId::Int32: return fixed<std::int32_t>(row);
      default: return fixed<std::int64_t>(row);
    }
  }
  double f64(std::int64_t row) const {
    return type == TypeId::Float32 ? static_cast<double>(fixed<float>(row)) : fixed<double>(row);
  }
  // Booleans are packed one bit per row, so the offset counts bits here.
  bool boolean(std::int64_t row) const { return plat::arrow::bits::get(values, offset + row); }
  // Range-checked before pass 1, so the product fits.
  std::int64_t date_nanos(std::int64_t row) const { return fixed<std::int64_t>(row) * date_factor; }
};

QuarrixError refused(std::string text) { return QuarrixError::invalid_argument(std::move(text)); }

std::int64_t nanos_per_unit(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return kNanosPerSecond;
    case TimeUnit::Millisecond: return 1'000'000;
    case TimeUnit::Microsecond: return 1'000;
    case TimeUnit::Nanosecond: break;
  }
  return 1;
}

bool kind_fits_field(ColumnKind kind, FieldKind field) {
  switch (kind) {
    case ColumnKind::DateNanos: return field == FieldKind::Date;
    case ColumnKind::U64: return field == FieldKind::U64;
    case ColumnKind::I64: return field == FieldKind::I64;
    case ColumnKind::F64: return field == FieldKind::F64;
    case ColumnKind::Bool: return field == FieldKind::Bool;
    case ColumnKind::StringIndexed:
    case ColumnKind::TextTokenized: return field == FieldKind::Text;
    case ColumnKind::JSON: return field == FieldKind::JsonObject;
  }
  // Reached only by a value outside the enumeration, which a plan could hold through a cast; it
  // then fits no field.
  return false;
}

// The refusal of an array type that the column kind does not accept, or nothing when it fits.
std::optional<std::string> type_refusal(ColumnKind kind, const plat::arrow::DataType& type) {
  const TypeId id = type.id();
  switch (kind) {
    case ColumnKind::DateNanos:
      // Any time unit is accepted here; resolve_columns works out the factor that brings the
      // values to nanoseconds.
      if (id == TypeId::Timestamp) return std::nullopt;
      return "DateNanos field requires Timestamp(Nano/Micro/Milli/Second)Array, got " + type.to_string();
    case ColumnKind::U64:
      if (id == TypeId::UInt8 || id == TypeId::UInt16 || id == TypeId::UInt32 || id == TypeId::UInt64) {
        return std::nullopt;
      }
      return "U64 field requires UInt8/16/32/64Array, got " + type.to_string();
    case ColumnKind::I64:
      if (id == TypeId::Int8 || id == TypeId::Int16 || id == TypeId::Int32 || id == TypeId::Int64) return std::nullopt;
      return "I64 field requires Int8/16/32/64Array, got " + type.to_string();
    case ColumnKind::F64:
      if (id == TypeId::Float32 || id == TypeId::Float64) return std::nullopt;
      return "F64 field requires Float32/64Array, got " + type.to_string();
    case ColumnKind::Bool:
      if (id == TypeId::Boolean) return std::nullopt;
      return std::string("Bool column must be BooleanArray");
    case ColumnKind::StringIndexed:
      if (id == TypeId::Utf8) return std::nullopt;
      return std::string("StringIndexed column must be StringArray");
    case ColumnKind::TextTokenized:
      if (id == TypeId::Utf8) return std::nullopt;
      return std::string("TextTokenized column must be StringArray");
    case ColumnKind::JSON:
      if (id == TypeId::Utf8) return std::nullopt;
      return std::string("JSON column must be StringArray");
  }
  return std::string("unknown column kind");
}

// Everything that can refuse a batch before a row is recorded: the plan against the batch and the
// schema, every column's array type and buffers, and timestamps whose nanoseconds leave the i64 range.
Result<std::vector<Column>> resolve_columns(const Schema& schema, const plat::arrow::RecordBatch& batch,
                                            std::span<const ColumnPlanEntry> plan) {
  // Columns come out in plan order, so an index into the result is also an index into the plan and
  // into the parsed JSON columns.
  std::vector<Column> columns;
  columns.reserve(plan.size());
  const std::int64_t rows = batch.num_rows();
  for (const ColumnPlanEntry& entry : plan) {
    // Both indexes are checked before they are used to fetch the column and the field.
    if (entry.column_index >= batch.num_columns()) {
      return fail(refused("column plan refers to column " + std::to_string(entry.column_index) + " of a batch of " +
                          std::to_string(batch.num_columns()) + " columns"));
    }
    if (entry.field_id >= schema.num_fields()) {
      return fail(refused("column plan refers to field id " + std::to_string(entry.field_id) + " of a schema of " +
                          std::to_string(schema.num_fields()) + " fields"));
    }
    Column c;
    c.plan = &entry;
    c.field = &schema.fields()[entry.field_id];
    // The kind later chooses how a value is read and which writer gets it, so it has to agree with
    // both the schema field and, further down, the array type.
    if (!kind_fits_field(entry.kind, c.field->kind())) {
      return fail(refused("column plan kind " + std::to_string(static_cast<int>(entry.kind)) + " does not fit the " +
                          std::string(field_kind_name(c.field->kind())) + " field '" + c.field->name() + "'"));
    }
    c.array = &batch.column(entry.column_index);
    const plat::arrow::ArrayData& data = *c.array->data();
    if (auto refusal = type_refusal(entry.kind, *data.type)) return fail(refused(std::move(*refusal)));
    // Two buffers are needed at the least, validity and values or offsets; Utf8 needs a third for
    // the text.
    if (data.length != rows || data.offset < 0 || data.buffers.size() < 2) {
      return fail(refused("malformed Arrow array in field '" + c.field->name() + "'"));
    }
    c.type = data.type->id();
    c.offset = data.offset;
    // With a null_count of 0 or no bitmap, the pointer stays null and each row counts as present.
    if (data.null_count != 0 && data.buffers[0] != nullptr) c.validity = data.buffers[0]->data();
    // Buffers large enough for the rows read (arrays from outside are validated on import; this
    // guards arrays put together by hand).
    const auto too_small = [&](const plat::arrow::BufferPtr& buffer, std::int64_t bytes) {
      // An empty batch may come without buffers, so sizes matter only when there are rows to read.
      return rows > 0 && (buffer == nullptr || static_cast<std::int64_t>(buffer->size()) < bytes);
    };
    // The bitmap must reach past the offset as well: an offset of 3 and 8 rows need 11 bits, which
    // take 2 bytes.
    if (c.validity != nullptr && too_small(data.buffers[0], plat::arrow::bits::bytes_for(c.offset + rows))) {
      return fail(refused("malformed Arrow array in field '" + c.field->name() + "'"));
    }
    if (c.type == TypeId::Utf8) {
      // One more offset than values is needed, at four bytes each: an offset of 2 and 3 rows
      // require (2 + 3 + 1) * 4 = 24 bytes.
      if (data.buffers.size() < 3 || too_small(data.buffers[1], (c.offset + rows + 1) * 4)) {
        return fail(refused("malformed Arrow array in field '" + c.field->name() + "'"));
      }
      if (rows > 0) {
        c.offsets = data.buffers[1]->data_as<std::int32_t>();
        const std::int32_t first = c.offsets[c.offset];
        const std::int32_t last = c.offsets[c.offset + rows];
        if (first < 0 || last < first || data.buffers[2] == nullptr ||
            static_cast<std::int64_t>(data.buffers[2]->size()) < last) {
          return fail(refused("malformed Arrow array in field '" + c.field->name() + "'"));
        }
        c.values = data.buffers[2]->data();
      }
    } else {
      const std::int64_t bits = data.type->bit_width();
      // Boolean arrays are measured in packed bits, the others by width: an offset of 2 and 3 rows
      // of 32 bits need 5 * 32 / 8 = 20 bytes.
      const std::int64_t bytes = bits == 1 ? plat::arrow::bits::bytes_for(c.offset + rows) : (c.offset + rows) * bits / 8;
      if (too_small(data.buffers[1], bytes)) {
        return fail(refused("malformed Arrow array in field '" + c.field->name() + "'"));
      }
      // For an empty batch the pointer stays null, which is harmless because no row loop runs.
      if (rows > 0) c.values = data.buffers[1]->data();
    }
    if (c.type == TypeId::Timestamp) {
      c.date_factor = nanos_per_unit(data.type->unit());
      // Nanosecond values are taken as they are, so only the coarser units can overflow and need
      // the scan.
      if (c.date_factor != 1) {
        // Division rounds toward zero, so both bounds are the outermost values whose product still
        // fits. For milliseconds they are 9223372036854 and -9223372036854.
        const std::int64_t max = std::numeric_limits<std::int64_t>::max() / c.date_factor;
        const std::int64_t min = std::numeric_limits<std::int64_t>::min() / c.date_factor;
        for (std::int64_t row = 0; row < rows; ++row) {
          // The slot of a null row may hold any number and must not get the batch refused.
          if (!c.present(row)) continue;
          const auto v = c.fixed<std::int64_t>(row);
          if (v > max || v < min) {
            return fail(refused("DateNanos value out of range in field '" + c.field->name() + "'"));
          }
        }
      }
    }
    columns.push_back(c);
  }
  return columns;
}

// Maps doubles to words that sort in numeric order. Positive values get the sign bit set; negative
// ones have all bits inverted, because a larger magnitude must sort lower. So -1.0 becomes
// 0x400fffffffffffff and 1.0 becomes 0xbff0000000000000.
std::uint64_t f64_term_word(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  return (bits & kSignBit) != 0 ? ~bits : bits ^ kSignBit;
}

// The value bytes of a non-text term, as the big-endian word behind the field id.
std::uint64_t term_word(const Column& c, std::int64_t row) {
  switch (c.plan->kind) {
    case ColumnKind::U64: return c.u64(row);
    case ColumnKind::I64: return static_cast<std::uint64_t>(c.i64(row)) ^ kSignBit;
    case ColumnKind::F64: return f64_term_word(c.f64(row));
    case ColumnKind::Bool: return c.boolean(row) ? 1 : 0;
    case ColumnKind::DateNanos: {
      const std::int64_t nanos = c.date_nanos(row);
      // Indexed dates keep whole seconds, rounded toward zero: 1500000000 becomes 1000000000 and
      // -1500000000 becomes -1000000000. A query term has to be cut the same way to match.
      return static_cast<std::uint64_t>(nanos / kNanosPerSecond * kNanosPerSecond) ^ kSignBit;
    }
    default: break;
  }
  // Text and JSON kinds are written by other paths, so arriving here is a mistake in the calling
  // code and not in the batch.
  throw std::logic_error("term_word of a text column");
}

// The highest byte goes first, so comparing the bytes of two terms compares their words as
// numbers.
void put_be64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// Stored values are written lowest byte first, unlike terms.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void set_field_prefix(std::vector<std::uint8_t>& term, std::uint32_t field) {
  // Cuts the buffer to four bytes, which drops a value left over from earlier use. Field 258 then
  // gives the bytes 0, 0, 1, 2.
  term.resize(4);
  for (int i = 0; i < 4; ++i) term[i] = static_cast<std::uint8_t>(field >> (24 - 8 * i));
}

// Records one column's terms for the rows that have a value. Document numbers are base plus the
// row, so null rows leave a gap in the postings and do not shift later documents.
Status index_column(SegmentWriter& writer, const Column& c, DocId base, std::int64_t rows) {
  const std::uint32_t field = c.plan->field_id;
  const bool norms = field_has_fieldnorms(*c.field);
  // This is the writer's own buffer, shared between columns and reused for each row to avoid an
  // allocation per term. Its first four bytes stay the field prefix while this function runs.
  std::vector<std::uint8_t>& term = writer.term_buffer();
  FieldPostingsWriter& postings = writer.postings_writer(field);
  IndexingArenas& arenas = writer.arenas();
  FieldNormsWriter& fieldnorms = writer.fieldnorms();
  set_field_prefix(term, field);

  if (c.plan->kind == ColumnKind::TextTokenized) {
    TextAnalyzer* analyzer = writer.analyzer(field);
    // resolve_columns does not look at analyzers, so a missing one is an inconsistency inside the
    // writer and is thrown instead of being returned as a refusal.
    if (analyzer == nullptr) throw std::logic_error("indexed text field without an analyzer");
    for (std::int64_t row = 0; row < rows; ++row) {
      if (!c.present(row)) continue;
      const DocId doc = base + static_cast<DocId>(row);
      auto stream = analyzer->token_stream(c.text(row));
      // A new cursor per row makes num_tokens count this document's tokens alone, and that count
      // becomes its fieldnorm below.
      IndexingCursor cursor;
      if (auto st = postings.index_text(doc, stream, term, arenas, cursor); !st) return st;
      if (norms) {
        if (auto st = fieldnorms.register_fieldnorm(doc, field, cursor.num_tokens); !st) return st;
      }
    }
    return {};
  }

  if (c.plan->kind == ColumnKind::StringIndexed) {
    for (std::int64_t row = 0; row < rows; ++row) {
      if (!c.present(row)) continue;
      const std::string_view text = c.text(row);
      // Cuts away the previous row's text before the next is appended, or the terms would run
      // together. The whole value is one term: "ab" in field 1 gives 0, 0, 0, 1, 'a', 'b'.
      term.resize(4);
      term.insert(term.end(), text.begin(), text.end());
      if (auto st = postings.record_occurrence(base + static_cast<DocId>(row), 0, term, arenas); !st) return st;
    }
  } else {
    // Four bytes of prefix and eight of value. The length does not change between rows, so each
    // value simply overwrites the last.
    term.resize(12);
    for (std::int64_t row = 0; row < rows; ++row) {
      if (!c.present(row)) continue;
      put_be64(term.data() + 4, term_word(c, row));
      if (auto st = postings.record_occurrence(base + static_cast<DocId>(row), 0, term, arenas); !st) return st;
    }
  }
  // Leaves just the prefix behind, without the last row's value.
  term.resize(4);
  // An untokenized value counts as a single token, so the norm is registered as 1. Null rows
  // register nothing.
  if (norms) {
    for (std::int64_t row = 0; row < rows; ++row) {
      if (!c.present(row)) continue;
      if (auto st = fieldnorms.register_fieldnorm(base + static_cast<DocId>(row), field, 1); !st) return st;
    }
  }
  return {};
}

// Dates without a precision of their own in the options keep their full nanoseconds.
DatePrecision fast_precision(const FieldEntry& entry) {
  if (const auto* date = std::get_if<DateOptions>(&entry.options())) return date->precision;
  return DatePrecision::Nanoseconds;
}

Status record_fast_column(SegmentWriter& writer, const Column& c, DocId base, std::int64_t rows) {
  columnar::ColumnarWriter& columns = writer.fast_fields().columnar();
  const std::string& name = c.field->name();
  // Shares the row loop between the kinds: it skips nulls, numbers the documents and stops at the
  // first failure. The kind is therefore chosen once per column and not once per row.
  const auto each = [&](auto&& record) -> Status {
    for (std::int64_t row = 0; row < rows; ++row) {
      if (!c.present(row)) continue;
      if (auto st = record(base + static_cast<DocId>(row), row); !st) return st;
    }
    return {};
  };
  switch (c.plan->kind) {
    case ColumnKind::U64:
      return each([&](DocId doc, std::int64_t row) {
        return fast_status(columns.record_numerical(doc, name, columnar::NumericalValue::u64(c.u64(row))));
      });
    case ColumnKind::I64:
      return each([&](DocId doc, std::int64_t row) {
        return fast_status(columns.record_numerical(doc, name, columnar::NumericalValue::i64(c.i64(row))));
      });
    case ColumnKind::F64:
      return each([&](DocId doc, std::int64_t row) {
        return fast_status(columns.record_numerical(doc, name, columnar::NumericalValue::f64(c.f64(row))));
      });
    case ColumnKind::Bool:
      return each([&](DocId doc, std::int64_t row) { return fast_status(columns.record_bool(doc, name, c.boolean(row))); });
    case ColumnKind::DateNanos: {
      const DatePrecision precision = fast_precision(*c.field);
      return each([&](DocId doc, std::int64_t row) {
        // The fast column is cut to the precision set on the field. This is separate from the
        // whole seconds of the indexed term and the full nanoseconds of the stored value.
        return fast_status(columns.record_datetime(doc, name, truncate_to_precision(c.date_nanos(row), precision)));
      });
    }
    case ColumnKind::StringIndexed:
    case ColumnKind::TextTokenized: {
      // Looked up once for the column and handed along with each row's text.
      TextAnalyzer* tokenizer = writer.fast_fields().fast_tokenizer(c.plan->field_id);
      return each([&](DocId doc, std::int64_t row) { return record_fast_text(doc, name, c.text(row), columns, tokenizer); });
    }
    // JSON fast values need the parsed object and are recorded by write_json_column.
    case ColumnKind::JSON: break;
  }
  return {};
}

// Picks the narrowest reading of a number: "-5" becomes a signed integer, "5" an unsigned one, and
// "5.0" or "5e0" a double. An integer too large for 64 bits, such as 18446744073709551616, fails
// the integer parse and falls through to a double, which may round it.
OwnedValue json_number(const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (text.find_first_of(".eE") == std::string::npos) {
    if (text[0] == '-') {
      std::int64_t i = 0;
      auto [p, ec] = std::from_chars(first, last, i);
      // Requiring the parse to end at the last character keeps a partly read number from being
      // accepted as an integer.
      if (ec == std::errc() && p == last) return OwnedValue(i);
    } else {
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(first, last, u);
      if (ec == std::errc() && p == last) return OwnedValue(u);
    }
  }
  return OwnedValue(std::strtod(text.c_str(), nullptr));
}

// A parsed JSON value as a document value: strings stay strings; objects keep their members in order,
// except the top level, sorted by key (keys are never repeated: parse_json_row refuses that).
OwnedValue json_to_value(plat::json::Value& json, bool top_level) {
  using T = plat::json::Value::Type;
  switch (json.type) {
    case T::Null: return OwnedValue();
    case T::Bool: return OwnedValue(json.boolean);
    case T::Number: return json_number(json.text);
    // Strings are moved out, so the parsed JSON is used up by the conversion and must not be read
    // afterwards.
    case T::String: return OwnedValue(std::move(json.text));
    case T::Array: {
      OwnedArray out;
      out.reserve(json.items.size());
      for (auto& item : json.items) out.push_back(json_to_value(item, false));
      return OwnedValue(std::move(out));
    }
    case T::Object: {
      OwnedObject out;
      if (top_level) {
        // The map sorts the top-level keys, so {"b": 1, "a": 2} comes out as a, b. It holds views
        // into json.keys, so those strings must stay unmoved until the loop below has finished.
        std::map<std::string_view, std::size_t> last;
        for (std::size_t i = 0; i < json.keys.size(); ++i) last[json.keys[i]] = i;
        out.reserve(last.size());
        // The key is copied because the map still refers to the original string; in nested
        // objects, where no map is used, it can be moved.
        for (const auto& [key, index] : last) out.emplace_back(std::string(key), json_to_value(json.values[index], false));
      } else {
        out.reserve(json.keys.size());
        for (std::size_t i = 0; i < json.keys.size(); ++i) {
          out.emplace_back(std::move(json.keys[i]), json_to_value(json.values[i], false));
        }
      }
      return OwnedValue(std::move(out));
    }
  }
  return OwnedValue();
}

// Why `json` is no value the index keeps as written: a key repeated in an object, at any level (the
// index keeps one member per key). Empty when it is.
std::string repeated_key(const plat::json::Value& json) {
  if (const std::string* key = json.repeated_key()) return "the key \"" + *key + "\" is repeated in an object";
  // After this level, the children are searched one by one and the first problem found is
  // returned. A scalar has no items, so the recursion ends there.
  for (const auto& child : json.is_object() ? json.values : json.items) {
    if (auto problem = repeated_key(child); !problem.empty()) return problem;
  }
  return {};
}

// The object of a JSON row ("{}" an object without members), or why the row is refused: text that is
// not JSON (empty text included), JSON that is not one object, nesting too deep, or a repeated key.
tl::expected<OwnedValue, std::string> parse_json_row(std::string_view text) {
  // The depth limit also bounds the recursion of repeated_key and json_to_value, which walk the
  // parsed tree.
  auto parsed = plat::json::parse(text, plat::json::ParseOptions{.max_depth = kMaxValueDepth});
  if (!parsed) return tl::unexpected("the text is not JSON (" + parsed.error().message() + ")");
  if (!parsed->is_object()) return tl::unexpected(std::string("the value is not a JSON object"));
  // Has to come before the conversion, because the top-level map would quietly keep only the last
  // of two equal keys.
  if (auto problem = repeated_key(*parsed); !problem.empty()) return tl::unexpected(std::move(problem));
  return json_to_value(*parsed, true);
}

// Limits how much of a row ends up in an error message: up to 80 bytes are shown whole, longer
// text is cut there and gets three dots.
std::string shortened(std::string_view text) {
  constexpr std::size_t kShown = 80;
  return text.size() <= kShown ? std::string(text) : std::string(text.substr(0, kShown)) + "...";
}

using JsonRows = std::vector<std::optional<OwnedValue>>;

// Every JSON column's rows as objects (a null row: none), read before any row is recorded; a row that is
// no object the index can keep refuses the batch, naming the column and the row (from 1).
Result<std::vector<JsonRows>> parse_json_columns(std::span<const Column> columns, std::int64_t rows) {
  // One entry per column, left empty for columns that are not JSON, so the same index serves both
  // lists.
  std::vector<JsonRows> out(columns.size());
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const Column& c = columns[k];
    if (c.plan->kind != ColumnKind::JSON) continue;
    // Rows start out without a value, and null rows stay that way.
    out[k].assign(static_cast<std::size_t>(rows), std::nullopt);
    for (std::int64_t row = 0; row < rows; ++row) {
      if (!c.present(row)) continue;
      auto value = parse_json_row(c.text(row));
      if (!value) {
        // Parsing happens before anything is recorded, so one bad row refuses the whole batch and
        // leaves the segment as it was.
        return fail(refused("JSON object column '" + c.field->name() + "', row " + std::to_string(row + 1) +
                            " of the batch: " + value.error() + ": " + shortened(c.text(row))));
      }
      out[k][static_cast<std::size_t>(row)] = std::move(*value);
    }
  }
  return out;
}

// A null row and an empty object both have nothing to index or to put in a fast column. They still
// differ in the store, where encode_row writes a null for one and an object for the other.
bool has_members(const std::optional<OwnedValue>& value) {
  if (!value) return false;
  const auto* object = value->get_if<OwnedObject>();
  return object != nullptr && !object->empty();
}

Status write_json_column(SegmentWriter& writer, const Column& c, DocId base, std::int64_t rows,
                         const JsonRows& parsed) {
  const std::uint32_t field = c.plan->field_id;
  const bool indexed = c.field->is_indexed();
  const bool fast = c.field->is_fast();
  const bool expand_dots = std::get<JsonObjectOptions>(c.field->options()).expand_dots_enabled;
  // The analyzer is fetched, and required, only for an indexed field; a field that is merely fast
  // or stored works without one.
  TextAnalyzer* analyzer = indexed ? writer.analyzer(field) : nullptr;
  if (indexed && analyzer == nullptr) throw std::logic_error("indexed JSON field without an analyzer");
  for (std::int64_t row = 0; row < rows; ++row) {
    const auto& value = parsed[static_cast<std::size_t>(row)];
    // Skipping the row writes no terms or fast values but does not change the numbering, since the
    // document number comes from the row.
    if (!has_members(value)) continue;
    const DocId doc = base + static_cast<DocId>(row);
    if (indexed) {
      JsonPathWriter& path = writer.json_path();
      // The path, the cursors and the term buffer belong to the writer and are shared, so they are
      // reset for each document. Otherwise paths or positions of the previous row could carry over
      // into this one.
      path.clear();
      path.set_expand_dots(expand_dots);
      writer.json_cursors().clear();
      std::vector<std::uint8_t>& term = writer.term_buffer();
      set_field_prefix(term, field);
      auto st = index_json_value(doc, *value, *analyzer, term, path, writer.postings_writer(field), writer.arenas(),
                                 writer.json_cursors());
      if (!st) return st;
    }
    if (fast) {
      if (auto st = writer.fast_fields().add_doc_value(doc, field, *value); !st) return st;
    }
  }
  return {};
}

// The stored document of one row: the present values of the stored columns in plan order, with the
// JSON columns always counted (null for a row without an object).
IoStatus encode_row(std::vector<std::uint8_t>& out, std::span<const Column* const> stored,
                    std::span<const std::vector<std::optional<OwnedValue>>* const> json, std::int64_t row) {
  // The number of values stands in front of them, so it is worked out in a pass of its own. Its
  // condition must match the skip in the loop below, or a reader would expect more or fewer values
  // than follow.
  std::uint64_t count = 0;
  for (const Column* c : stored) count += (c->plan->kind == ColumnKind::JSON || c->present(row)) ? 1 : 0;
  vint_write_u64(count, out);
  for (std::size_t k = 0; k < stored.size(); ++k) {
    const Column& c = *stored[k];
    const bool is_json = c.plan->kind == ColumnKind::JSON;
    if (!is_json && !c.present(row)) continue;
    put_le(out, c.plan->field_id, 4);
    // A value is its field id, one byte for its type and then its content. The byte depends on the
    // plan's kind and not on the array's width, so an Int8 column is stored in eight bytes like an
    // Int64 one.
    switch (c.plan->kind) {
      case ColumnKind::DateNanos:
        out.push_back(5);
        put_le(out, static_cast<std::uint64_t>(c.date_nanos(row)), 8);
        break;
      case ColumnKind::U64:
        out.push_back(1);
        put_le(out, c.u64(row), 8);
        break;
      case ColumnKind::I64:
        out.push_back(2);
        put_le(out, static_cast<std::uint64_t>(c.i64(row)), 8);
        break;
      case ColumnKind::F64:
        out.push_back(6);
        put_le(out, f64_to_stored_word(c.f64(row)), 8);
        break;
      case ColumnKind::Bool:
        out.push_back(9);
        out.push_back(c.boolean(row) ? 1 : 0);
        break;
      case ColumnKind::StringIndexed:
      case ColumnKind::TextTokenized: {
        const std::string_view text = c.text(row);
        out.push_back(0);
        // The length precedes the text because nothing marks its end.
        vint_write_u64(text.size(), out);
        out.insert(out.end(), text.begin(), text.end());
        break;
      }
      case ColumnKind::JSON: {
        // json[k] belongs to stored[k], and the two lists are filled side by side by the caller.
        const auto& value = (*json[k])[static_cast<std::size_t>(row)];
        if (!value) {
          out.push_back(11);  // null
        } else if (auto st = encode_stored_value(out, *value); !st) {
          return st;
        }
        break;
      }
    }
  }
  return {};
}

Status write_checked_batch(SegmentWriter& writer, std::span<const Column> columns, std::int64_t rows,
                           const std::vector<JsonRows>& json_rows) {
  // Read once and used for the whole batch. The passes below visit the same rows again and again,
  // and must give each row the same document number.
  const DocId base = writer.max_doc();
  for (const Column& c : columns) {
    if (c.plan->kind == ColumnKind::JSON || !c.field->is_indexed()) continue;
    if (auto st = index_column(writer, c, base, rows); !st) return st;
  }
  for (const Column& c : columns) {
    if (c.plan->kind == ColumnKind::JSON || !c.field->is_fast()) continue;
    if (auto st = record_fast_column(writer, c, base, rows); !st) return st;
  }
  for (std::size_t k = 0; k < columns.size(); ++k) {
    // JSON columns are visited even when neither indexed nor fast; write_json_column then finds
    // nothing to record for them.
    if (columns[k].plan->kind != ColumnKind::JSON) continue;
    if (auto st = write_json_column(writer, columns[k], base, rows, json_rows[k]); !st) return st;
  }
  std::vector<const Column*> stored;
  // Stays in step with `stored`. A column that is not JSON contributes an empty list that
  // encode_row does not look into.
  std::vector<const std::vector<std::optional<OwnedValue>>*> stored_json;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (!field_is_stored(*columns[k].field)) continue;
    stored.push_back(&columns[k]);
    stored_json.push_back(&json_rows[k]);
  }
  std::vector<std::uint8_t>& scratch = writer.store_scratch();
  // The store takes whole documents in order, so this pass goes row by row where the earlier ones
  // went column by column. A row with no stored values still writes a document holding a count of
  // 0, which keeps the store aligned with the document numbers.
  for (std::int64_t row = 0; row < rows; ++row) {
    scratch.clear();
    if (auto st = encode_row(scratch, stored, stored_json, row); !st) return fail(QuarrixError(st.error()));
    if (auto st = writer.store().store(scratch); !st) return fail(QuarrixError(st.error()));
  }
  // Counting comes last, once each row has its stored document; the passes above rely on max_doc
  // not having moved.
  writer.count_batch_documents(static_cast<std::uint32_t>(rows));
  return {};
}

}  // namespace

// A refusal before recording starts leaves the writer usable for another batch, whereas a failure
// after that point does not.
Status write_record_batch(SegmentWriter& writer, const plat::arrow::RecordBatch& batch,
                          std::span<const ColumnPlanEntry> plan) {
  if (writer.failed()) return fail(failed_writer_error());
  const std::int64_t rows = batch.num_rows();
  // The room left is the largest document number minus the documents already present. With 5 left,
  // a batch of 5 rows fits and one of 6 is refused. Subtracting first avoids a sum that could wrap
  // around.
  if (rows < 0 || static_cast<std::uint64_t>(rows) > std::numeric_limits<DocId>::max() - writer.max_doc()) {
    return fail(refused("record batch of " + std::to_string(rows) + " rows does not fit in the segment"));
  }
  auto columns = resolve_columns(writer.schema(), batch, plan);
  if (!columns) return fail(columns.error());
  // An empty batch is still checked against the plan and the schema, so a wrong plan is reported
  // even when there is nothing to write.
  if (rows == 0) return {};
  auto json_rows = parse_json_columns(*columns, rows);
  if (!json_rows) return fail(json_rows.error());
  // From here on rows are recorded: any failure leaves part of the batch behind.
  Status st;
  // A std::length_error raised while recording is turned into a returned error, so that it reaches
  // the marking below like any other failure.
  try {
    st = write_checked_batch(writer, *columns, rows, *json_rows);
  } catch (const std::length_error& e) {
    st = fail(QuarrixError::system_error(std::string("indexing memory is full: ") + e.what()));
  }
  // Terms and fast values may already exist for documents that were never counted. The mark makes
  // the next call stop at the check at the top, before it could reuse those document numbers.
  if (!st) writer.mark_failed();
  return st;
}

}  // namespace quarrix
