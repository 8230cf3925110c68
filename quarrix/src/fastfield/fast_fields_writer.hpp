#pragma once
// The fast-field values of added documents, recorded in the segment's columnar writer: one column per
// fast field, named after the field (JSON fields: one column per path below the field name).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarrix/columnar/writer/columnar_writer.hpp"
#include "quarrix/common/json_path_writer.hpp"
#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/schema/schema.hpp"
#include "quarrix/src/schema/value_codec.hpp"
#include "quarrix/src/tokenizer/text_analyzer.hpp"
#include "quarrix/src/tokenizer/tokenizer_manager.hpp"

namespace quarrix {

class FastFieldsWriter {
 public:
  // A fast-field tokenizer that the manager does not know is an InvalidArgument. The column of every
  // fast field that is not a JSON object is created with its type (numerical columns fixed to the
  // field's number type), so it exists even when no document gives it a value.
  static Result<FastFieldsWriter> create(const Schema& schema, const TokenizerManager& tokenizers);

  // Records every fast value of `doc` under the next document id; the first error stops it and the
  // document is not counted. A number of another kind than a u64, i64 or f64 field's own is refused
  // (SchemaError "Expected a U64 for field ..."), as its column holds one number type.
  Status add_document(const DocumentFields& doc);
  Status add_doc_value(std::uint32_t doc, std::uint32_t field, const OwnedValue& value);

  std::uint32_t num_docs() const { return num_docs_; }
  // Counts `n` documents whose values were recorded straight into the columnar writer.
  void count_documents(std::uint32_t n) { num_docs_ += n; }
  // The fast-field tokenizer of a text field, or nullptr.
  TextAnalyzer* fast_tokenizer(std::uint32_t field) {
    return field < fields_.size() && fields_[field].tokenizer ? &*fields_[field].tokenizer : nullptr;
  }
  columnar::ColumnarWriter& columnar() { return columns_; }
  std::size_t mem_usage() const { return columns_.mem_usage(); }

 private:
  struct FieldInfo {
    std::optional<std::string> column;  // fast fields only
    std::optional<TextAnalyzer> tokenizer;
    DatePrecision precision = DatePrecision::Seconds;
    bool expand_dots = false;
    // The number kind of a fast u64, i64 or f64 field.
    std::optional<columnar::NumericalType> numeric;
    const FieldEntry* entry = nullptr;
  };
  void register_column_type(const FieldEntry& entry, FieldInfo& info);
  Status check_numeric_kind(const FieldInfo& info, const OwnedValue& value) const;

  columnar::ColumnarWriter columns_;
  std::shared_ptr<const Schema> schema_;
  std::vector<FieldInfo> fields_;
  JsonPathWriter path_;
  std::uint32_t num_docs_ = 0;
};

// Nanoseconds truncated toward zero to the precision.
std::int64_t truncate_to_precision(std::int64_t nanos, DatePrecision precision);

}  // namespace quarrix
