#include "tidewright/src/parser/codex_history_reader.hpp"

#include "tidewright/src/parser/json_values.hpp"
#include "tidewright/src/parser/text_limits.hpp"

namespace tw {

std::optional<SessionRecord::Prompt> parse_codex_history_line(std::string_view line, std::string_view user_id) {
  const auto parsed = parse_json_line(line);
  if (!parsed) return std::nullopt;
  const auto text = json_text_member(*parsed, "text");
  if (!text || text->empty()) return std::nullopt;

  SessionRecord::Prompt p;
  p.ts = plat::kUnixEpoch;
  if (const auto seconds = json_integer_member(*parsed, "ts")) {
    p.ts = plat::utc_from_unix_seconds(*seconds).value_or(plat::kUnixEpoch);
  }
  p.prompt_text = cut_text(*text, kMessageTextLimit);
  p.prompt_length = static_cast<std::int64_t>(text->size());
  p.user_id = user_id;
  p.agent_source = kCodexSource;
  return p;
}

}  // namespace tw
