/*
 * Renders a field's kind and options as one line of nested text. field_type_text visits the
 * options variant, overload resolution picks the options_text for the record held, and that
 * overload hands structure a list of keys with values already turned into text. Optional indexing
 * and the two forms of the fast setting have helpers of their own, shared by the text and JSON
 * object records.
 */
#include "quarrix/src/schema/field_type_text.hpp"

#include <cstdio>
#include <initializer_list>
#include <utility>

namespace quarrix {
namespace {

using Member = std::pair<const char*, std::string>;

std::string boolean(bool value) { return value ? "true" : "false"; }

// Name { a: x, b: y }
std::string structure(const char* name, std::initializer_list<Member> members) {
  std::string out = name;
  out += " { ";
  bool first = true;
  for (const auto& [key, value] : members) {
    // The separator goes before every member except the first, so two members give Name { a: x, b:
    // y } with no trailing comma.
    if (!first) out += ", ";
    first = false;
    out += key;
    out += ": ";
    out += value;
  }
  out += " }";
  return out;
}

// A double-quoted string with backslash escapes for quotes, backslashes and control characters.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Plain char may be signed, and a UTF-8 byte such as 0xC3 would then be negative and pass the
    // test for values below 0x20. As unsigned it is 195, so bytes from 0x80 up are copied
    // unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string tokenizer_name(const TokenizerName& name) { return "TokenizerName(" + quoted(name) + ")"; }

std::string record(RecordOption option) {
  switch (option) {
    case RecordOption::Basic: return "Basic";
    case RecordOption::WithFreqs: return "WithFreqs";
    case RecordOption::WithFreqsAndPositions: return "WithFreqsAndPositions";
  }
  // Reached only for a value outside the enumerators, since each case above returns; it falls back
  // to the first name.
  return "Basic";
}

// An absent option prints as None, a present one is wrapped in Some(...).
std::string indexing(const std::optional<TextFieldIndexing>& indexing) {
  if (!indexing) return "None";
  return "Some(" +
         structure("TextFieldIndexing", {{"record", record(indexing->record)},
                                         {"fieldnorms", boolean(indexing->fieldnorms)},
                                         {"tokenizer", tokenizer_name(indexing->tokenizer)}}) +
         ")";
}

std::string fast_text(const FastFieldTextOptions& fast) {
  // get_if gives null unless the tokenizer form is held; otherwise is_fast() decides between
  // IsEnabled(true) and IsEnabled(false).
  if (const auto* with = std::get_if<FastFieldTextOptions::EnabledWithTokenizer>(&fast.form())) {
    return structure("EnabledWithTokenizer", {{"with_tokenizer", tokenizer_name(with->with_tokenizer)}});
  }
  return "IsEnabled(" + boolean(fast.is_fast()) + ")";
}

std::string precision(DatePrecision value) {
  switch (value) {
    case DatePrecision::Seconds: return "Seconds";
    case DatePrecision::Milliseconds: return "Milliseconds";
    case DatePrecision::Microseconds: return "Microseconds";
    case DatePrecision::Nanoseconds: return "Nanoseconds";
  }
  return "Seconds";
}

// The list order is the printed order, so moving a line here changes the message text. The
// rendered strings are temporaries that live until structure has returned.
std::string options_text(const TextOptions& o) {
  return structure("TextOptions", {{"indexing", indexing(o.indexing)},
                                   {"stored", boolean(o.stored)},
                                   {"fast", fast_text(o.fast)},
                                   {"coerce", boolean(o.coerce)}});
}

std::string options_text(const NumericOptions& o) {
  return structure("NumericOptions", {{"indexed", boolean(o.indexed)},
                                      {"fieldnorms", boolean(o.fieldnorms)},
                                      {"fast", boolean(o.fast)},
                                      {"stored", boolean(o.stored)},
                                      {"coerce", boolean(o.coerce)}});
}

std::string options_text(const DateOptions& o) {
  return structure("DateOptions", {{"indexed", boolean(o.indexed)},
                                   {"fieldnorms", boolean(o.fieldnorms)},
                                   {"fast", boolean(o.fast)},
                                   {"stored", boolean(o.stored)},
                                   {"precision", precision(o.precision)}});
}

std::string options_text(const FacetOptions& o) { return structure("FacetOptions", {{"stored", boolean(o.stored)}}); }

std::string options_text(const BytesOptions& o) {
  return structure("BytesOptions", {{"indexed", boolean(o.indexed)},
                                    {"fieldnorms", boolean(o.fieldnorms)},
                                    {"fast", boolean(o.fast)},
                                    {"stored", boolean(o.stored)}});
}

// Here stored comes before indexing, the reverse of the TextOptions order.
std::string options_text(const JsonObjectOptions& o) {
  return structure("JsonObjectOptions", {{"stored", boolean(o.stored)},
                                         {"indexing", indexing(o.indexing)},
                                         {"fast", fast_text(o.fast)},
                                         {"expand_dots_enabled", boolean(o.expand_dots_enabled)}});
}

std::string options_text(const IpAddrOptions& o) {
  return structure("IpAddrOptions", {{"fast", boolean(o.fast)},
                                     {"stored", boolean(o.stored)},
                                     {"indexed", boolean(o.indexed)},
                                     {"fieldnorms", boolean(o.fieldnorms)}});
}

const char* variant_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return "Str";
    case FieldKind::U64: return "U64";
    case FieldKind::I64: return "I64";
    case FieldKind::F64: return "F64";
    case FieldKind::Bool: return "Bool";
    case FieldKind::Date: return "Date";
    case FieldKind::Facet: return "Facet";
    case FieldKind::Bytes: return "Bytes";
    case FieldKind::JsonObject: return "JsonObject";
    case FieldKind::IpAddr: return "IpAddr";
  }
  return "Str";
}

}  // namespace

// The outer name comes from kind alone and the inner text from options alone, so the caller must
// pass a matching pair.
std::string field_type_text(FieldKind kind, const FieldOptions& options) {
  // The lambda is instantiated for each alternative of FieldOptions, so a new options record needs
  // an options_text overload before this compiles.
  const std::string inner = std::visit([](const auto& o) { return options_text(o); }, options);
  return std::string(variant_name(kind)) + "(" + inner + ")";
}

}  // namespace quarrix
