/*
 * Reads one history line in a single pass over its members, gathering values into optionals and
 * building the prompt only once the pass has succeeded. The prompt text and its time are required;
 * the project and the paste flag may be absent.
 */
#include "tidewright/src/parser/history_reader.hpp"

#include "tidewright/src/parser/ondemand_json.hpp"

namespace tw {

namespace oj = ondemand_json;
namespace od = simdjson::ondemand;

namespace {

// Whether a `pastedContents` value is an object with at least one entry; its keys are not read.
oj::error_code has_entries(od::value& value, bool& out) {
  out = false;
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != od::json_type::object) return simdjson::SUCCESS;
  od::object object;
  if (auto e = value.get_object().get(object)) return e;
  // The walk goes on after the first entry, so an error met in a later field is still returned.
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
  const bool ok = oj::for_each_line_member(line, [&](std::string_view key, od::value& v) -> oj::error_code {
    if (key == "display") return oj::read_text(v, display);
    if (key == "timestamp") return oj::read_integer(v, millis);
    if (key == "project") return oj::read_text(v, project);
    if (key == "pastedContents") {
      bool entries = false;
      const oj::error_code e = has_entries(v, entries);
      // With the key present, the flag becomes false for {} or a value that is not an object, and
      // true for an object with entries. Without the key it stays empty.
      pasted = entries;
      return e;
    }
    return simdjson::SUCCESS;
  });
  if (!ok || !display || !millis) return std::nullopt;
  const auto ts = plat::utc_from_unix_millis(*millis);
  if (!ts) return std::nullopt;

  SessionRecord::Prompt p;
  p.ts = *ts;
  p.prompt_text = std::string(*display);
  // The length counts UTF-8 bytes, not characters: "é" adds 2.
  p.prompt_length = static_cast<std::int64_t>(display->size());
  if (project) p.project_path = std::string(*project);
  p.has_pasted_content = pasted;
  p.user_id = user_id;
  p.agent_source = kClaudeCodeSource;
  return p;
}

}  // namespace tw
