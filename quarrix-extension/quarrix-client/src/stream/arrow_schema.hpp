#pragma once
// The Arrow schema of an index's results: which columns, in which order, of which types.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/arrow/schema.hpp"
#include "quarrix-extension/quarrix-client/src/arrow_builder/date_units.hpp"
#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/schema/schema.hpp"

namespace quarrix::client {

// The Arrow type of an index field: text Utf8, u64 UInt64, i64 Int64, f64 Float64, bool Boolean,
// date Timestamp (no time zone, unit by `date_time_unit`), bytes Binary, JSON object Utf8; facet and
// IP-address fields have none (InvalidArgument "unsupported field type for Arrow conversion").
Result<plat::arrow::DataTypePtr> arrow_type_of(const FieldEntry& entry);

// One nullable field per column. Without a projection: every index field in schema order (one
// refused type refuses the whole schema), then `_score` (Float32, not nullable) when `with_score`.
// With a projection: its names in order, `_score` placed where it is named (skipped without
// `with_score`), a name the index lacks refused with "unknown column '{}'".
Result<plat::arrow::SchemaPtr> schema_to_arrow(const Schema& schema,
                                               const std::optional<std::vector<std::string>>& projection,
                                               bool with_score);

// The schema without its `_score` fields (and without metadata) and true, or the same schema and
// false when it has none.
std::pair<plat::arrow::SchemaPtr, bool> strip_score_column(const plat::arrow::SchemaPtr& schema);

}  // namespace quarrix::client
