#include "quarrix/src/fastfield/fast_fields_writer.hpp"

#include <type_traits>

#include "quarrix/src/fastfield/json_fast_recorder.hpp"

namespace quarrix {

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
  for (const FieldEntry& entry : schema.fields()) {
    FieldInfo info;
    bool fast = false;
    const TokenizerName* tokenizer = nullptr;
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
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
        auto analyzer = tokenizers.get(*tokenizer);
        if (!analyzer) {
          return fail(QuarrixError::schema_error("Error getting tokenizer for field: " + entry.name()));
        }
        info.tokenizer = std::move(*analyzer);
      }
    }
    writer.fields_.push_back(std::move(info));
  }
  return writer;
}

Status FastFieldsWriter::add_document(const DocumentFields& doc) {
  for (const auto& [field, value] : doc) {
    if (auto st = add_doc_value(num_docs_, field, value); !st) return st;
  }
  ++num_docs_;
  return {};
}

Status FastFieldsWriter::add_doc_value(std::uint32_t doc, std::uint32_t field, const OwnedValue& value) {
  if (field >= fields_.size() || !fields_[field].column) return {};
  FieldInfo& info = fields_[field];
  const std::string& column = *info.column;
  TextAnalyzer* tokenizer = info.tokenizer ? &*info.tokenizer : nullptr;
  if (auto scalar = record_fast_scalar(doc, column, value, columns_, tokenizer)) return *scalar;
  return std::visit(
      [&](const auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (kIsFastScalar<T>) {
          return {};  // recorded above
        } else if constexpr (std::is_same_v<T, DateTime>) {
          return fast_status(columns_.record_datetime(doc, column, truncate_to_precision(v.nanos, info.precision)));
        } else if constexpr (std::is_same_v<T, Facet>) {
          return fast_status(columns_.record_str(doc, column, v.encoded));
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return fast_status(columns_.record_bytes(doc, column, v.data));
        } else if constexpr (std::is_same_v<T, IpAddr>) {
          return fast_status(columns_.record_ip_addr(doc, column, v.octets));
        } else if constexpr (std::is_same_v<T, PreTokenizedString>) {
          for (const Token& token : v.tokens) {
            if (auto st = fast_status(columns_.record_str(doc, column, token.text)); !st) return st;
          }
          return {};
        } else if constexpr (std::is_same_v<T, OwnedArray>) {
          for (const OwnedValue& element : v) {
            if (auto st = add_doc_value(doc, field, element); !st) return st;
          }
          return {};
        } else {
          static_assert(std::is_same_v<T, OwnedObject>);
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
