// The one-line text of each field type as messages print it.

#include <gtest/gtest.h>

#include "quarrix/src/schema/field_type_text.hpp"

namespace quarrix {
namespace {

// Pairs each kind with the options type it takes and the exact text, so a renamed or reordered
// option shows up as a difference. U64, I64, F64 and Bool share NumericOptions and differ only in
// the leading name.
TEST(FieldTypeText, EveryKind) {
  TextOptions raw;
  raw.indexing = TextFieldIndexing{RecordOption::Basic, true, "raw"};
  raw.stored = true;
  raw.fast = FastFieldTextOptions::is_enabled(true);
  // Has no indexing record, so None is printed where raw gets Some(...) around its record.
  TextOptions unindexed;
  // The name holds a quote, a backslash and a line feed. The expected text shows each of them as a
  // two-character escape, which keeps the printed form on one line.
  unindexed.fast = FastFieldTextOptions::with_tokenizer("lower\"case\\\n");
  JsonObjectOptions json;
  json.stored = true;
  json.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, false, "default"};
  json.expand_dots_enabled = true;
  DateOptions date{true, true, true, false, DatePrecision::Microseconds};

  // Options are set by position, and the order depends on the type. {true, false, true, false}
  // turns on indexed and fast in both BytesOptions and IpAddrOptions, but in the first indexed
  // comes first and in the second fast does. The printed text follows the same order.
  const struct {
    FieldKind kind;
    FieldOptions options;
    const char* text;
  } cases[] = {
      {FieldKind::Facet, FacetOptions{true}, "Facet(FacetOptions { stored: true })"},
      {FieldKind::Text, raw,
       "Str(TextOptions { indexing: Some(TextFieldIndexing { record: Basic, fieldnorms: true, tokenizer: "
       "TokenizerName(\"raw\") }), stored: true, fast: IsEnabled(true), coerce: false })"},
      {FieldKind::Text, unindexed,
       "Str(TextOptions { indexing: None, stored: false, fast: EnabledWithTokenizer { with_tokenizer: "
       "TokenizerName(\"lower\\\"case\\\\\\n\") }, coerce: false })"},
      {FieldKind::U64, NumericOptions{true, false, true, false, true},
       "U64(NumericOptions { indexed: true, fieldnorms: false, fast: true, stored: false, coerce: true })"},
      {FieldKind::I64, NumericOptions{}, "I64(NumericOptions { indexed: false, fieldnorms: false, fast: false, stored: false, coerce: false })"},
      {FieldKind::F64, NumericOptions{true, true, true, true, false},
       "F64(NumericOptions { indexed: true, fieldnorms: true, fast: true, stored: true, coerce: false })"},
      {FieldKind::Bool, NumericOptions{false, false, false, true, false},
       "Bool(NumericOptions { indexed: false, fieldnorms: false, fast: false, stored: true, coerce: false })"},
      {FieldKind::Date, date,
       "Date(DateOptions { indexed: true, fieldnorms: true, fast: true, stored: false, precision: Microseconds })"},
      {FieldKind::Bytes, BytesOptions{true, false, true, false},
       "Bytes(BytesOptions { indexed: true, fieldnorms: false, fast: true, stored: false })"},
      {FieldKind::JsonObject, json,
       "JsonObject(JsonObjectOptions { stored: true, indexing: Some(TextFieldIndexing { record: "
       "WithFreqsAndPositions, fieldnorms: false, tokenizer: TokenizerName(\"default\") }), fast: IsEnabled(false), "
       "expand_dots_enabled: true })"},
      {FieldKind::IpAddr, IpAddrOptions{true, false, true, false},
       "IpAddr(IpAddrOptions { fast: true, stored: false, indexed: true, fieldnorms: false })"},
  };
  // EXPECT_EQ records a failed row and goes on, so one run shows all the differing texts.
  for (const auto& c : cases) EXPECT_EQ(field_type_text(c.kind, c.options), c.text);
}

}  // namespace
}  // namespace quarrix
