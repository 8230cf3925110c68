#pragma once
// The columnar name of a fast field path: the field's name, or for a JSON object field with a path,
// the field name and the path segments joined by byte 0x01 (the path's dots expanded as the field's
// options say).

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/schema/schema.hpp"

namespace quarrix {

// None when the schema has no such field, or a path is given on a field that is not a JSON object
// field; InvalidArgument when the field is not fast.
tl::expected<std::optional<std::string>, QuarrixError> resolve_fast_column_name(const Schema& schema,
                                                                               std::string_view field_path);

}  // namespace quarrix
