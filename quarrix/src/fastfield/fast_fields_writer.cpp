/*
 * Collects the fast field values of documents into columns, one document after another. create()
 * walks the schema once and prepares a FieldInfo per field, with its column name, numeric type,
 * tokenizer and date precision. add_document() then sends each value to add_doc_value(), which
 * looks the field up by number, checks its numeric type and records it in the shared columnar
 * writer. Arrays come back to the same method element by element, and JSON objects go to the
 * recorder that makes a column per path. Failures come back as a Status or Result.
 */
#include "quarrix/src/fastfield/fast_fields_writer.hpp"

#include <stdexcept>
#include <string>
#include <type_traits>

#include "platform/json/json_string.hpp"

#include "quarrix/src/fastfield/json_fast_recorder.hpp"

namespace quarrix {

// Integer division drops the remainder toward zero. With Seconds, 1'999'999'999 becomes
// 1'000'000'000 and -1'999'999'999 becomes -1'000'000'000, so times before 1970 move later, toward
// the epoch.
std::int64_t truncate_to_precision(std::int64_t nanos, DatePrecision precision) {
  switch (precision) {
    case DatePrecision::Seconds: return nanos / 1'000'000'000 * 1'000'000'000;
    case DatePrecision::Milliseconds: return nanos / 1'000'000 * 1'000'000;
    case DatePrecision::Microseconds: return nanos / 1'000 * 1'000;
    case DatePrecision::Nanoseconds: break;
  }
  return nanos;
}

Result<FastFieldsWriter> FastFieldsWriter::create(const Schema& schema, const TokenizerManager& tokenizers) {
  FastFieldsWriter writer;
  // The writer shares ownership of its own copy of the schema, and the loop walks that copy, not
  // the argument. Each info.entry points into it, so the pointers stay good after the writer is
  // moved out and the caller's schema is gone.
  writer.schema_ = std::make_shared<const Schema>(schema);
  for (const FieldEntry& entry : writer.schema_->fields()) {
    FieldInfo info;
    info.entry = &entry;
    bool fast = false;
    const TokenizerName* tokenizer = nullptr;
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          // Text and JSON options hold a fast setting that may name a tokenizer; facets are always
          // fast, and the remaining kinds have a plain fast flag.
          if constexpr (std::is_same_v<T, TextOptions> || std::is_same_v<T, JsonObjectOptions>) {
            fast = o.fast.is_fast();
            tokenizer = o.fast.tokenizer();
            if constexpr (std::is_same_v<T, JsonObjectOptions>) info.expand_dots = o.expand_dots_enabled;
          } else if constexpr (std::is_same_v<T, FacetOptions>) {
            fast = true;
          } else {
            fast = o.fast;
            if constexpr (std::is_same_v<T, DateOptions>) info.precision = o.precision;
          }
        },
        entry.options());
    if (fast) {
      info.column = entry.name();
      if (tokenizer != nullptr) {
        // Looked up only for fast fields, so an unknown tokenizer name on a field that is not fast
        // does not fail here.
        auto analyzer = tokenizers.get(*tokenizer);
        if (!analyzer) {
          std::string message = "Tokenizer ";
          plat::json::append_quoted(message, *tokenizer);
          return fail(QuarrixError::invalid_argument(message + " not found"));
        }
        info.tokenizer = std::move(*analyzer);
      }
      // Must come before the move below, since it also fills info.numeric for the number kinds.
      writer.register_column_type(entry, info);
    }
    // Fields that are not fast are stored too, with no column name, so that a field's number stays
    // its index in fields_.
    writer.fields_.push_back(std::move(info));
  }
  return writer;
}

// Only U64, I64 and F64 set info.numeric; for the other kinds it stays empty, which turns off the
// numeric check in add_doc_value().
void FastFieldsWriter::register_column_type(const FieldEntry& entry, FieldInfo& info) {
  using columnar::ColumnType;
  const std::string& name = entry.name();
  switch (entry.kind()) {
    case FieldKind::Text: columns_.register_column(name, ColumnType::Str, false); break;
    case FieldKind::JsonObject: break;  // a column per path, made as values arrive
    case FieldKind::U64:
      info.numeric = columnar::NumericalType::U64;
      columns_.register_column(name, ColumnType::U64, false);
      break;
    case FieldKind::I64:
      info.numeric = columnar::NumericalType::I64;
      columns_.register_column(name, ColumnType::I64, false);
      break;
    case FieldKind::F64:
      info.numeric = columnar::NumericalType::F64;
      columns_.register_column(name, ColumnType::F64, false);
      break;
    case FieldKind::Bool: columns_.register_column(name, ColumnType::Bool, false); break;
    case FieldKind::Date: columns_.register_column(name, ColumnType::DateTime, false); break;
    case FieldKind::Facet: columns_.register_column(name, ColumnType::Str, true); break;
    case FieldKind::Bytes: columns_.register_column(name, ColumnType::Bytes, false); break;
    case FieldKind::IpAddr: columns_.register_column(name, ColumnType::IpAddr, false); break;
  }
}

// Needs info.numeric to be set, as it is dereferenced for the message. No conversion is tried: the
// signed value 5 in a U64 field fails with: Expected a U64 for field "name".
Status FastFieldsWriter::check_numeric_kind(const FieldInfo& info, const OwnedValue& value) const {
  std::optional<columnar::NumericalType> kind;
  if (value.get_if<std::uint64_t>() != nullptr) kind = columnar::NumericalType::U64;
  if (value.get_if<std::int64_t>() != nullptr) kind = columnar::NumericalType::I64;
  if (value.get_if<double>() != nullptr) kind = columnar::NumericalType::F64;
  // Values that are not numbers pass. Arrays depend on this, because their elements are checked
  // one at a time when add_doc_value() calls itself.
  if (!kind || kind == info.numeric) return {};
  const char* expected = *info.numeric == columnar::NumericalType::U64   ? "U64"
                         : *info.numeric == columnar::NumericalType::I64 ? "I64"
                                                                          : "F64";
  std::string text = std::string("Expected a ") + expected + " for field ";
  plat::json::append_quoted(text, info.entry->name());
  return fail(QuarrixError::schema_error(std::move(text)));
}

Status FastFieldsWriter::add_document(const DocumentFields& doc) {
  // Turns the one exception expected from recording into a Status; exceptions of other types still
  // reach the caller.
  try {
    for (const auto& [field, value] : doc) {
      if (auto st = add_doc_value(num_docs_, field, value); !st) return st;
    }
  } catch (const std::length_error& e) {
    // The columnar writer's arena is out of pages.
    return fail(QuarrixError::system_error(std::string("indexing memory is full: ") + e.what()));
  }
  // Counts the document only once all its values are recorded. A document without fast values
  // counts as well, which keeps document numbers in step with the calls.
  ++num_docs_;
  return {};
}

Status FastFieldsWriter::add_doc_value(std::uint32_t doc, std::uint32_t field, const OwnedValue& value) {
  // A field number beyond the schema, or a field that is not fast, is skipped as a success, so
  // callers may pass whole documents.
  if (field >= fields_.size() || !fields_[field].column) return {};
  FieldInfo& info = fields_[field];
  const std::string& column = *info.column;
  TextAnalyzer* tokenizer = info.tokenizer ? &*info.tokenizer : nullptr;
  if (info.numeric) {
    if (auto st = check_numeric_kind(info, value); !st) return st;
  }
  // An empty result means the value is not a scalar this helper handles, and the visit below takes
  // over; otherwise its status is final, be it success or failure.
  if (auto scalar = record_fast_scalar(doc, column, value, columns_, tokenizer)) return *scalar;
  return std::visit(
      [&](const auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (kIsFastScalar<T>) {
          return {};  // recorded above
        } else if constexpr (std::is_same_v<T, DateTime>) {
          // Precision is cut here, on the way into the column, using the field's own setting.
          return fast_status(columns_.record_datetime(doc, column, truncate_to_precision(v.timestamp_nanos, info.precision)));
        } else if constexpr (std::is_same_v<T, Facet>) {
          return fast_status(columns_.record_str(doc, column, v.encoded_str()));
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return fast_status(columns_.record_bytes(doc, column, v.data));
        } else if constexpr (std::is_same_v<T, IpAddr>) {
          return fast_status(columns_.record_ip_addr(doc, column, v.octets));
        } else if constexpr (std::is_same_v<T, PreTokenizedString>) {
          // The tokens are already made, so the field's tokenizer is not used; each token text is
          // recorded as a separate value of the same document.
          for (const Token& token : v.tokens) {
            if (auto st = fast_status(columns_.record_str(doc, column, token.text)); !st) return st;
          }
          return {};
        } else if constexpr (std::is_same_v<T, OwnedArray>) {
          // Same document and field for each element, so nested arrays flatten into one column and
          // an empty array records nothing. The first failing element ends the loop.
          for (const OwnedValue& element : v) {
            if (auto st = add_doc_value(doc, field, element); !st) return st;
          }
          return {};
        } else {
          // A value type added to the variant without a branch above stops the build here instead
          // of being treated as an object.
          static_assert(std::is_same_v<T, OwnedObject>);
          // path_ is a buffer reused between calls, so it is cleared first. The column name is
          // pushed with dot expansion off, which keeps the field's own setting for the keys below
          // it; swapping these steps would apply that setting to the field name too.
          path_.clear();
          path_.set_expand_dots(false);
          path_.push(column);
          path_.set_expand_dots(info.expand_dots);
          return record_json_object(doc, v, kJsonFastFieldDepth, path_, columns_, tokenizer);
        }
      },
      value.variant());
}

}  // namespace quarrix
