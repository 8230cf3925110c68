/*
 * Walks a JSON value tree and turns its leaves into column values. record_json_object adds one key
 * to the path and passes the entry to record_json_value, which tries record_fast_scalar first and
 * then handles dates, arrays and nested objects itself. The path is shared by the whole walk and
 * names the column at each point, so every push is undone before the next entry. The first error
 * ends the walk and is returned as it is, and values recorded before it are not taken back here.
 */
#include "quarrix/src/fastfield/json_fast_recorder.hpp"

#include <string>
#include <type_traits>

namespace quarrix {

Status fast_status(IoStatus st) {
  if (!st) return fail(QuarrixError(st.error()));
  return {};
}

// The optional tells "another kind" apart from "dealt with": nullopt sends the caller on to its
// own cases, while a Status, even the empty success for a null, ends the matter.
std::optional<Status> record_fast_scalar(std::uint32_t doc, std::string_view column, const OwnedValue& value,
                                         columnar::ColumnarWriter& columns, TextAnalyzer* tokenizer) {
  return std::visit(
      [&](const auto& v) -> std::optional<Status> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NullValue>) {
          return Status{};
        } else if constexpr (std::is_same_v<T, std::string>) {
          return record_fast_text(doc, column, v, columns, tokenizer);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return fast_status(columns.record_numerical(doc, column, columnar::NumericalValue::u64(v)));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return fast_status(columns.record_numerical(doc, column, columnar::NumericalValue::i64(v)));
        } else if constexpr (std::is_same_v<T, double>) {
          return fast_status(columns.record_numerical(doc, column, columnar::NumericalValue::f64(v)));
        } else if constexpr (std::is_same_v<T, bool>) {
          return fast_status(columns.record_bool(doc, column, v));
        } else {
          // Stops the build when a kind joins kIsFastScalar without a branch above. Otherwise
          // record_json_value would count its values as recorded and drop them.
          static_assert(!kIsFastScalar<T>);
          return std::nullopt;
        }
      },
      value.variant());
}

Status record_fast_text(std::uint32_t doc, std::string_view column, std::string_view text,
                        columnar::ColumnarWriter& columns, TextAnalyzer* tokenizer) {
  if (tokenizer == nullptr) return fast_status(columns.record_str(doc, column, text));
  auto stream = tokenizer->token_stream(text);
  // A text without tokens records nothing and succeeds.
  while (stream.advance()) {
    if (auto st = fast_status(columns.record_str(doc, column, stream.token().text)); !st) return st;
  }
  return {};
}

Status record_json_object(std::uint32_t doc, const OwnedObject& object, std::uint32_t depth, JsonPathWriter& path,
                          columnar::ColumnarWriter& columns, TextAnalyzer* tokenizer) {
  for (const auto& [key, value] : object) {
    path.push(key);
    auto st = record_json_value(doc, value, depth, path, columns, tokenizer);
    // The pop comes before the status check, so the caller gets its path back on failure too.
    path.pop();
    if (!st) return st;
  }
  return {};
}

Status record_json_value(std::uint32_t doc, const OwnedValue& value, std::uint32_t depth, JsonPathWriter& path,
                         columnar::ColumnarWriter& columns, TextAnalyzer* tokenizer) {
  // Arrays use up depth as objects do: with depth 2 at {"k":[5]}, the array is seen at 1 and the 5
  // at 0, where it is dropped. The check also keeps depth - 1 from wrapping.
  if (depth == 0) return {};
  const std::string& column = path.as_str();
  if (auto scalar = record_fast_scalar(doc, column, value, columns, tokenizer)) return *scalar;
  return std::visit(
      [&](const auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (kIsFastScalar<T>) {
          return {};  // recorded above
        } else if constexpr (std::is_same_v<T, DateTime>) {
          return fast_status(columns.record_datetime(doc, column, v.timestamp_nanos));
        } else if constexpr (std::is_same_v<T, OwnedArray>) {
          // Elements add no key, so they all go to the array's own column.
          for (const OwnedValue& element : v) {
            if (auto st = record_json_value(doc, element, depth - 1, path, columns, tokenizer); !st) return st;
          }
          return {};
        } else if constexpr (std::is_same_v<T, OwnedObject>) {
          return record_json_object(doc, v, depth - 1, path, columns, tokenizer);
        } else if constexpr (std::is_same_v<T, Facet>) {
          return fail(QuarrixError::invalid_argument("Facet support in dynamic fields is not yet implemented"));
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return fail(QuarrixError::invalid_argument("Bytes support in dynamic fields is not yet implemented"));
        } else if constexpr (std::is_same_v<T, IpAddr>) {
          return fail(QuarrixError::invalid_argument("IP address support in dynamic fields is not yet implemented"));
        } else {
          return fail(
              QuarrixError::invalid_argument("Pre-tokenized string support in dynamic fields is not yet implemented"));
        }
      },
      value.variant());
}

}  // namespace quarrix
