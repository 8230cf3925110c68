#include "tidewright/src/parser/history_reader.hpp"

#include "tidewright/src/parser/ondemand_json.hpp"

namespace tw {

namespace oj = ondemand_json;
namespace od = simdjson::ondemand;

namespace {

// Whether a `pastedContents` value is an object with at least one entry.
oj::error_code has_entries(od::value& value, bool& out) {
  out = false;
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != od::json_type::object) return simdjson::SUCCESS;
  od::object object;
  if (auto e = value.get_object().get(object)) return e;
  for (auto field_result : object) {
    od::field field;
    if (auto e = std::move(field_result).get(field)) return e;
    out = true;
  }
  return simdjson::SUCCESS;
}

}  // namespace

std::optional<SessionRecord::Prompt> parse_history_line(std::string_view line, std::string_view user_id) {
  std::optional<std::string_view> display, project;
  std::optional<std::int64_t> millis;
  std::optional<bool> pasted;
  const bool ok = oj::walk_json_object_line(line, [&](od::object& object) -> oj::error_code {
    for (auto field_result : object) {
      od::field field;
      if (auto e = std::move(field_result).get(field)) return e;
      std::string_view key;
      if (auto e = oj::field_key(field, key)) return e;
      oj::error_code e = simdjson::SUCCESS;
      if (key == "display") {
        e = oj::read_text(field.value(), display);
      } else if (key == "timestamp") {
        e = oj::read_integer(field.value(), millis);
      } else if (key == "project") {
        e = oj::read_text(field.value(), project);
      } else if (key == "pastedContents") {
        bool entries = false;
        e = has_entries(field.value(), entries);
        pasted = entries;
      }
      if (e) return e;
    }
    return simdjson::SUCCESS;
  });
  if (!ok || !display || !millis) return std::nullopt;
  const auto ts = plat::utc_from_unix_millis(*millis);
  if (!ts) return std::nullopt;

  SessionRecord::Prompt p;
  p.ts = *ts;
  p.prompt_text = std::string(*display);
  p.prompt_length = static_cast<std::int64_t>(display->size());
  if (project) p.project_path = std::string(*project);
  p.has_pasted_content = pasted;
  p.user_id = user_id;
  p.agent_source = kClaudeCodeSource;
  return p;
}

}  // namespace tw
