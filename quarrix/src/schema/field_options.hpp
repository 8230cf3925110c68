#pragma once
// The options records of the schema's field kinds: how a field's values are indexed, stored in the
// document store and held as a column (fast field).

#include <optional>
#include <string>
#include <variant>

#include "quarrix/src/postings/record_option.hpp"

namespace quarrix {

// The name under which an analyzer is registered with the tokenizer manager.
using TokenizerName = std::string;

// RecordOption (what the postings of an indexed text record) is the postings' own enumeration.

// The precision of a date field's values.
enum class DatePrecision { Seconds, Milliseconds, Microseconds, Nanoseconds };

struct TextFieldIndexing {
  RecordOption record = RecordOption::Basic;
  bool fieldnorms = true;
  TokenizerName tokenizer = "default";

  bool operator==(const TextFieldIndexing&) const = default;
};

// Whether a text or JSON-object field is held as a column, and with which tokenizer its text values
// are normalised there.
class FastFieldTextOptions {
 public:
  struct IsEnabled {
    bool enabled = false;
    bool operator==(const IsEnabled&) const = default;
  };
  struct EnabledWithTokenizer {
    TokenizerName with_tokenizer;
    bool operator==(const EnabledWithTokenizer&) const = default;
  };

  FastFieldTextOptions() : form_(IsEnabled{false}) {}
  FastFieldTextOptions(IsEnabled v) : form_(v) {}                        // NOLINT(google-explicit-constructor)
  FastFieldTextOptions(EnabledWithTokenizer v) : form_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  static FastFieldTextOptions is_enabled(bool enabled) { return IsEnabled{enabled}; }
  static FastFieldTextOptions with_tokenizer(TokenizerName name) { return EnabledWithTokenizer{std::move(name)}; }

  // True when the field is held as a column.
  bool is_fast() const {
    if (const auto* e = std::get_if<IsEnabled>(&form_)) return e->enabled;
    return true;
  }
  // The tokenizer of the column's text values, when one was named.
  const TokenizerName* tokenizer() const {
    const auto* w = std::get_if<EnabledWithTokenizer>(&form_);
    return w == nullptr ? nullptr : &w->with_tokenizer;
  }
  const std::variant<IsEnabled, EnabledWithTokenizer>& form() const { return form_; }

  bool operator==(const FastFieldTextOptions&) const = default;

 private:
  std::variant<IsEnabled, EnabledWithTokenizer> form_;
};

struct TextOptions {
  // None: the text is not indexed.
  std::optional<TextFieldIndexing> indexing;
  bool stored = false;
  FastFieldTextOptions fast;
  bool coerce = false;

  bool operator==(const TextOptions&) const = default;
};

// Options of the kinds "u64", "i64", "f64" and "bool".
struct NumericOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  bool coerce = false;

  bool operator==(const NumericOptions&) const = default;
};

// `NumericOptions` as read, where field norms may be left out and then follow `indexed`.
struct NumericOptionsDeser {
  bool indexed = false;
  std::optional<bool> fieldnorms;
  bool fast = false;
  bool stored = false;
  bool coerce = false;

  NumericOptions resolve() const {
    return NumericOptions{indexed, fieldnorms.value_or(indexed), fast, stored, coerce};
  }
};

struct DateOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  DatePrecision precision = DatePrecision::Seconds;

  bool operator==(const DateOptions&) const = default;
};

struct FacetOptions {
  bool stored = false;

  bool operator==(const FacetOptions&) const = default;
};

struct BytesOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;

  bool operator==(const BytesOptions&) const = default;
};

// `BytesOptions` as read, where field norms may be left out and then follow `indexed`.
struct BytesOptionsDeser {
  bool indexed = false;
  std::optional<bool> fieldnorms;
  bool fast = false;
  bool stored = false;

  BytesOptions resolve() const { return BytesOptions{indexed, fieldnorms.value_or(indexed), fast, stored}; }
};

struct JsonObjectOptions {
  bool stored = false;
  std::optional<TextFieldIndexing> indexing;
  FastFieldTextOptions fast;
  bool expand_dots_enabled = false;

  bool operator==(const JsonObjectOptions&) const = default;
};

struct IpAddrOptions {
  bool fast = false;
  bool stored = false;
  bool indexed = false;
  bool fieldnorms = false;

  bool operator==(const IpAddrOptions&) const = default;
};

}  // namespace quarrix
