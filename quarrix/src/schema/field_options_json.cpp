/*
 * Converts the options record of each field kind to JSON and back. A writer builds an object key
 * by key. A reader declares a field table, lets Record::read match the value against it, then
 * converts the slots in table order and returns the first error it meets. Slots are addressed by
 * number, so a table and the indices below it must change together. The numeric and bytes readers
 * return intermediate records, and their caller must call resolve() to settle the field norms.
 */
#include "quarrix/src/schema/field_options_json.hpp"

#include <optional>
#include <string>

#include "platform/json/json_record.hpp"
#include "platform/json/json_variant.hpp"

namespace quarrix {

using plat::fail;
using plat::json::FieldSpec;
using plat::json::OrderedJson;
using plat::json::Record;
using plat::json::Value;

// Indexes the table that read_text_field_indexing searches when reading, so its order must follow
// the RecordOption enumerators for a value to survive the round trip.
std::string_view record_option_name(RecordOption record) {
  return kRecordOptionNames[static_cast<std::size_t>(record)];
}

std::string_view date_precision_name(DatePrecision precision) {
  return kDatePrecisionNames[static_cast<std::size_t>(precision)];
}

OrderedJson text_field_indexing_to_json(const TextFieldIndexing& indexing) {
  OrderedJson out = OrderedJson::object();
  out["record"] = record_option_name(indexing.record);
  out["fieldnorms"] = indexing.fieldnorms;
  out["tokenizer"] = indexing.tokenizer;
  return out;
}

OrderedJson fast_field_text_options_to_json(const FastFieldTextOptions& fast) {
  // A named tokenizer implies that the column is on, so the object form carries only the name;
  // without one the result is a bare true or false.
  if (const TokenizerName* name = fast.tokenizer()) {
    OrderedJson out = OrderedJson::object();
    out["with_tokenizer"] = *name;
    return out;
  }
  return fast.is_fast();
}

OrderedJson text_options_to_json(const TextOptions& options) {
  OrderedJson out = OrderedJson::object();
  // With no indexing the key is left out here, while JSON object options write null;
  // optional_indexing reads both as none.
  if (options.indexing) out["indexing"] = text_field_indexing_to_json(*options.indexing);
  out["stored"] = options.stored;
  out["fast"] = fast_field_text_options_to_json(options.fast);
  // Written only when true, since the reader takes a missing coerce as false.
  if (options.coerce) out["coerce"] = true;
  return out;
}

OrderedJson numeric_options_to_json(const NumericOptions& options) {
  OrderedJson out = OrderedJson::object();
  out["indexed"] = options.indexed;
  // Written even when it equals indexed. If it were left out, a record with indexed true and
  // fieldnorms false would come back with fieldnorms true.
  out["fieldnorms"] = options.fieldnorms;
  out["fast"] = options.fast;
  out["stored"] = options.stored;
  if (options.coerce) out["coerce"] = true;
  return out;
}

OrderedJson date_options_to_json(const DateOptions& options) {
  OrderedJson out = OrderedJson::object();
  out["indexed"] = options.indexed;
  out["fieldnorms"] = options.fieldnorms;
  out["fast"] = options.fast;
  out["stored"] = options.stored;
  out["precision"] = date_precision_name(options.precision);
  return out;
}

OrderedJson facet_options_to_json(const FacetOptions& options) {
  OrderedJson out = OrderedJson::object();
  out["stored"] = options.stored;
  return out;
}

OrderedJson bytes_options_to_json(const BytesOptions& options) {
  OrderedJson out = OrderedJson::object();
  out["indexed"] = options.indexed;
  out["fieldnorms"] = options.fieldnorms;
  out["fast"] = options.fast;
  out["stored"] = options.stored;
  return out;
}

OrderedJson json_object_options_to_json(const JsonObjectOptions& options) {
  OrderedJson out = OrderedJson::object();
  out["stored"] = options.stored;
  // The explicit OrderedJson(nullptr) gives both arms of the conditional the same type and writes
  // a JSON null.
  out["indexing"] = options.indexing ? text_field_indexing_to_json(*options.indexing) : OrderedJson(nullptr);
  out["fast"] = fast_field_text_options_to_json(options.fast);
  out["expand_dots_enabled"] = options.expand_dots_enabled;
  return out;
}

OrderedJson ip_addr_options_to_json(const IpAddrOptions& options) {
  OrderedJson out = OrderedJson::object();
  out["fast"] = options.fast;
  out["stored"] = options.stored;
  out["indexed"] = options.indexed;
  out["fieldnorms"] = options.fieldnorms;
  return out;
}

namespace {

// A flag that may be absent: its default then.
plat::Result<bool> flag(const Value* v, bool absent) {
  // Only a missing member takes the default; unlike in nullable_flag, an explicit null is handed
  // to as_bool.
  if (v == nullptr) return absent;
  return plat::json::as_bool(*v);
}

// A flag that may be absent or null.
plat::Result<std::optional<bool>> nullable_flag(const Value* v) {
  // The empty optional keeps "not given" apart from false, which resolve() needs: not given
  // follows indexed, while false stays false.
  if (v == nullptr || v->is_null()) return std::optional<bool>();
  auto b = plat::json::as_bool(*v);
  if (!b) return fail(b.error());
  return std::optional<bool>(*b);
}

// An `indexing` member: absent or null is none.
plat::Result<std::optional<TextFieldIndexing>> optional_indexing(const Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<TextFieldIndexing>();
  auto indexing = read_text_field_indexing(*v);
  if (!indexing) return fail(indexing.error());
  return std::optional<TextFieldIndexing>(std::move(*indexing));
}

}  // namespace

// Assigns the value of a reader's result, or returns its error.
#define QX_TRY_ASSIGN(target, expr)                   \
  do {                                                \
    auto qx_result_ = (expr);                         \
    if (!qx_result_) return fail(qx_result_.error()); \
    target = std::move(*qx_result_);                  \
  } while (false)

// No member is required. Those left out keep the defaults, so an empty object gives basic records,
// field norms on and the tokenizer "default".
plat::Result<TextFieldIndexing> read_text_field_indexing(const Value& value) {
  static constexpr FieldSpec kFields[] = {{"record"}, {"fieldnorms"}, {"tokenizer"}};
  auto rec = Record::read(value, "struct TextFieldIndexing", kFields);
  if (!rec) return fail(rec.error());
  TextFieldIndexing out;
  if (const Value* v = (*rec)[0]) {
    auto index = plat::json::read_unit_variant(*v, kRecordOptionNames);
    if (!index) return fail(index.error());
    // The index found in the name table becomes the enumerator directly, the reverse of
    // record_option_name.
    out.record = static_cast<RecordOption>(*index);
  }
  QX_TRY_ASSIGN(out.fieldnorms, flag((*rec)[1], true));
  // Assigned only when present, so that a missing member leaves the struct's own default name in
  // place.
  if (const Value* v = (*rec)[2]) QX_TRY_ASSIGN(out.tokenizer, plat::json::as_string(*v));
  return out;
}

// The JSON type decides the form, as there is no tag: a boolean switches the column on or off, and
// an object names a tokenizer. A null pointer stands for an absent member and means off, whereas a
// JSON null matches neither form and is an error.
plat::Result<FastFieldTextOptions> read_fast_field_text_options(const Value* value) {
  if (value == nullptr) return FastFieldTextOptions::is_enabled(false);
  if (value->type == Value::Type::Bool) return FastFieldTextOptions::is_enabled(value->boolean);
  if (value->is_object()) {
    const Value* name = nullptr;
    // The keys are scanned by hand because a parsed object can hold the same key twice. Other keys
    // are ignored, but with_tokenizer must occur exactly once: two occurrences make count 2 and
    // end in the error below.
    int count = 0;
    for (std::size_t i = 0; i < value->keys.size(); ++i) {
      if (value->keys[i] == "with_tokenizer") {
        ++count;
        name = &value->values[i];
      }
    }
    // A count of 1 also guarantees that name is set before it is dereferenced.
    if (count == 1 && name->is_string()) return FastFieldTextOptions::with_tokenizer(name->text);
  }
  return fail(plat::Error("data did not match any variant of untagged enum FastFieldTextOptions" +
                              plat::json::at(value->end),
                          plat::ErrorKind::Parse));
}

plat::Result<TextOptions> read_text_options(const Value& value) {
  static constexpr FieldSpec kFields[] = {{"indexing"}, {"stored"}, {"fast"}, {"coerce"}};
  auto rec = Record::read(value, "struct TextOptions", kFields);
  if (!rec) return fail(rec.error());
  TextOptions out;
  QX_TRY_ASSIGN(out.indexing, optional_indexing((*rec)[0]));
  QX_TRY_ASSIGN(out.stored, flag((*rec)[1], false));
  // The slot is passed on as a pointer, null included, because the reader itself turns absence
  // into off.
  QX_TRY_ASSIGN(out.fast, read_fast_field_text_options((*rec)[2]));
  QX_TRY_ASSIGN(out.coerce, flag((*rec)[3], false));
  return out;
}

// Returns the intermediate record because fieldnorms may be omitted: {"indexed": true, "stored":
// false} leaves it empty here, and resolve() later makes it true.
plat::Result<NumericOptionsDeser> read_numeric_options(const Value& value) {
  static constexpr FieldSpec kFields[] = {
      {"indexed", true}, {"fieldnorms"}, {"fast"}, {"stored", true}, {"coerce"}};
  auto rec = Record::read(value, "struct NumericOptionsDeser", kFields);
  if (!rec) return fail(rec.error());
  NumericOptionsDeser out;
  // The double dereference relies on the true mark in the table; a slot without that mark can be
  // null and must go through flag or nullable_flag.
  QX_TRY_ASSIGN(out.indexed, plat::json::as_bool(*(*rec)[0]));
  QX_TRY_ASSIGN(out.fieldnorms, nullable_flag((*rec)[1]));
  QX_TRY_ASSIGN(out.fast, flag((*rec)[2], false));
  QX_TRY_ASSIGN(out.stored, plat::json::as_bool(*(*rec)[3]));
  QX_TRY_ASSIGN(out.coerce, flag((*rec)[4], false));
  return out;
}

// Field norms are required here, so nothing is left to resolve and the final record is returned
// directly.
plat::Result<DateOptions> read_date_options(const Value& value) {
  static constexpr FieldSpec kFields[] = {
      {"indexed", true}, {"fieldnorms", true}, {"fast"}, {"stored", true}, {"precision"}};
  auto rec = Record::read(value, "struct DateOptions", kFields);
  if (!rec) return fail(rec.error());
  DateOptions out;
  QX_TRY_ASSIGN(out.indexed, plat::json::as_bool(*(*rec)[0]));
  QX_TRY_ASSIGN(out.fieldnorms, plat::json::as_bool(*(*rec)[1]));
  QX_TRY_ASSIGN(out.fast, flag((*rec)[2], false));
  QX_TRY_ASSIGN(out.stored, plat::json::as_bool(*(*rec)[3]));
  // A missing precision keeps the struct's default, Seconds.
  if (const Value* v = (*rec)[4]) {
    auto index = plat::json::read_unit_variant(*v, kDatePrecisionNames);
    if (!index) return fail(index.error());
    out.precision = static_cast<DatePrecision>(*index);
  }
  return out;
}

plat::Result<FacetOptions> read_facet_options(const Value& value) {
  // The record reader counts "elements" whatever the number; a one-member record says "element".
  if (value.is_array() && value.items.size() != 1) {
    return fail(plat::json::invalid_length(value.items.size(), "struct FacetOptions with 1 element", value.end));
  }
  static constexpr FieldSpec kFields[] = {{"stored", true}};
  auto rec = Record::read(value, "struct FacetOptions", kFields);
  if (!rec) return fail(rec.error());
  FacetOptions out;
  QX_TRY_ASSIGN(out.stored, plat::json::as_bool(*(*rec)[0]));
  return out;
}

// Unlike the numeric reader, this one requires fast; only fieldnorms may be omitted or null, and
// it then follows indexed in resolve().
plat::Result<BytesOptionsDeser> read_bytes_options(const Value& value) {
  static constexpr FieldSpec kFields[] = {{"indexed", true}, {"fieldnorms"}, {"fast", true}, {"stored", true}};
  auto rec = Record::read(value, "struct BytesOptionsDeser", kFields);
  if (!rec) return fail(rec.error());
  BytesOptionsDeser out;
  QX_TRY_ASSIGN(out.indexed, plat::json::as_bool(*(*rec)[0]));
  QX_TRY_ASSIGN(out.fieldnorms, nullable_flag((*rec)[1]));
  QX_TRY_ASSIGN(out.fast, plat::json::as_bool(*(*rec)[2]));
  QX_TRY_ASSIGN(out.stored, plat::json::as_bool(*(*rec)[3]));
  return out;
}

plat::Result<JsonObjectOptions> read_json_object_options(const Value& value) {
  // In the array form `indexing` is never left off: `fast`, which follows it, is required.
  static constexpr FieldSpec kFields[] = {{"stored", true}, {"indexing"}, {"fast", true}, {"expand_dots_enabled"}};
  auto rec = Record::read(value, "struct JsonObjectOptions", kFields);
  if (!rec) return fail(rec.error());
  JsonObjectOptions out;
  QX_TRY_ASSIGN(out.stored, plat::json::as_bool(*(*rec)[0]));
  QX_TRY_ASSIGN(out.indexing, optional_indexing((*rec)[1]));
  // This slot is required, so the reader's rule that absence means off never applies here, as it
  // can for text options.
  QX_TRY_ASSIGN(out.fast, read_fast_field_text_options((*rec)[2]));
  QX_TRY_ASSIGN(out.expand_dots_enabled, flag((*rec)[3], false));
  return out;
}

// All four members are required, so no default applies. The table starts with fast and stored, not
// with indexed as the numeric one does, and in the array form position decides: [true, false,
// true, true] sets only stored to false.
plat::Result<IpAddrOptions> read_ip_addr_options(const Value& value) {
  static constexpr FieldSpec kFields[] = {
      {"fast", true}, {"stored", true}, {"indexed", true}, {"fieldnorms", true}};
  auto rec = Record::read(value, "struct IpAddrOptions", kFields);
  if (!rec) return fail(rec.error());
  IpAddrOptions out;
  QX_TRY_ASSIGN(out.fast, plat::json::as_bool(*(*rec)[0]));
  QX_TRY_ASSIGN(out.stored, plat::json::as_bool(*(*rec)[1]));
  QX_TRY_ASSIGN(out.indexed, plat::json::as_bool(*(*rec)[2]));
  QX_TRY_ASSIGN(out.fieldnorms, plat::json::as_bool(*(*rec)[3]));
  return out;
}

#undef QX_TRY_ASSIGN

}  // namespace quarrix
