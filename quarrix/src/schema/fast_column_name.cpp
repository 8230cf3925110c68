/*
 * Maps a field path to its column name: the schema splits the path into a field and a remainder,
 * and only a JSON object field may have a remainder, which is appended segment by segment.
 */
#include "quarrix/src/schema/fast_column_name.hpp"

#include <type_traits>
#include <variant>

#include "quarrix/common/json_path_writer.hpp"
#include "quarrix/src/error/diagnostic_form.hpp"
#include "quarrix/src/schema/json_path.hpp"

namespace quarrix {
namespace {

}  // namespace

tl::expected<std::optional<std::string>, QuarrixError> resolve_fast_column_name(const Schema& schema,
                                                                               std::string_view field_path) {
  const auto found = schema.find_field(field_path);
  if (!found) return std::optional<std::string>{};
  const auto& [field, path] = *found;
  const FieldEntry& entry = schema.get_field_entry(field);
  const bool is_json = entry.kind() == FieldKind::JsonObject;
  // Tested before the fast check, so a path below a non-JSON field gives none even when that field
  // is not fast.
  if (!path.empty() && !is_json) return std::optional<std::string>{};
  if (!entry.is_fast()) {
    return tl::unexpected(
        QuarrixError::invalid_argument("Field " + quoted_text(entry.name()) + " is not configured as fast field"));
  }
  if (!is_json || path.empty()) return std::optional<std::string>{entry.name()};
  JsonPathWriter writer(false);
  writer.push(entry.name());
  // Set after the field name is pushed, so the option governs the path segments and not the name.
  writer.set_expand_dots(std::get<JsonObjectOptions>(entry.options()).expand_dots_enabled);
  for (const auto& segment : split_json_path(path)) writer.push(segment);
  return std::optional<std::string>{writer.as_str()};
}

}  // namespace quarrix
