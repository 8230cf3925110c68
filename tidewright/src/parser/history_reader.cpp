#include "tidewright/src/parser/history_reader.hpp"

#include "tidewright/src/parser/json_values.hpp"

namespace tw {

std::optional<SessionRecord::Prompt> parse_history_line(std::string_view line, std::string_view user_id) {
  const auto parsed = parse_json_line(line);
  if (!parsed) return std::nullopt;
  auto display = json_text_member(*parsed, "display");
  if (!display) return std::nullopt;
  const auto millis = json_integer_member(*parsed, "timestamp");
  if (!millis) return std::nullopt;
  const auto ts = plat::utc_from_unix_millis(*millis);
  if (!ts) return std::nullopt;

  SessionRecord::Prompt p;
  p.ts = *ts;
  p.prompt_length = static_cast<std::int64_t>(display->size());
  p.prompt_text = std::move(*display);
  p.project_path = json_text_member(*parsed, "project");
  if (const JsonValue* pasted = json_member(*parsed, "pastedContents")) {
    p.has_pasted_content = pasted->is_object() && !pasted->keys.empty();
  }
  p.user_id = user_id;
  p.agent_source = kClaudeCodeSource;
  return p;
}

}  // namespace tw
