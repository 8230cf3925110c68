#pragma once
// The fast-field side of a JSON-object field: every leaf becomes a value of the column named by its
// path (the field name, then the keys, joined by 0x01). Leaves deeper than the given depth are dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "quarrix/columnar/writer/columnar_writer.hpp"
#include "quarrix/common/json_path_writer.hpp"
#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/schema/owned_value.hpp"
#include "quarrix/src/tokenizer/text_analyzer.hpp"

namespace quarrix {

inline constexpr std::uint32_t kJsonFastFieldDepth = 20;

// Records each entry of `object` under the current path extended by its key.
Status record_json_object(std::uint32_t doc, const OwnedObject& object, std::uint32_t depth, JsonPathWriter& path,
                          columnar::ColumnarWriter& columns, TextAnalyzer* tokenizer);
// Records `value` at the current path. Facets, bytes, IP addresses and pre-tokenized texts are refused.
Status record_json_value(std::uint32_t doc, const OwnedValue& value, std::uint32_t depth, JsonPathWriter& path,
                         columnar::ColumnarWriter& columns, TextAnalyzer* tokenizer);

// The value kinds recorded the same way in a fast field and at a JSON path.
template <typename T>
inline constexpr bool kIsFastScalar = std::is_same_v<T, NullValue> || std::is_same_v<T, std::string> ||
                                      std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t> ||
                                      std::is_same_v<T, double> || std::is_same_v<T, bool>;

// Records a value of one of those kinds under `column` (a null records nothing); nothing is returned
// when the value is of another kind.
std::optional<Status> record_fast_scalar(std::uint32_t doc, std::string_view column, const OwnedValue& value,
                                         columnar::ColumnarWriter& columns, TextAnalyzer* tokenizer);

// A columnar writer's status as the engine's.
Status fast_status(IoStatus st);

// A string as column values: one per token with a tokenizer, else the whole string.
Status record_fast_text(std::uint32_t doc, std::string_view column, std::string_view text,
                        columnar::ColumnarWriter& columns, TextAnalyzer* tokenizer);

}  // namespace quarrix
