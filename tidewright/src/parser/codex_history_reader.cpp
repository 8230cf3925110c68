/*
 * Builds one prompt record from one history line: a single pass over the JSON members picks out
 * the text and the time, and the record is filled in afterwards.
 */
#include "tidewright/src/parser/codex_history_reader.hpp"

#include "tidewright/src/parser/ondemand_json.hpp"
#include "tidewright/src/parser/text_limits.hpp"

namespace tw {

namespace oj = ondemand_json;
namespace od = simdjson::ondemand;

std::optional<SessionRecord::Prompt> parse_codex_history_line(std::string_view line, std::string_view user_id) {
  std::optional<std::string_view> text;
  std::optional<std::int64_t> seconds;
  const bool ok = oj::for_each_line_member(line, [&](std::string_view key, od::value& v) -> oj::error_code {
    if (key == "text") return oj::read_text(v, text);
    if (key == "ts") return oj::read_integer(v, seconds);
    return simdjson::SUCCESS;
  });
  if (!ok || !text || text->empty()) return std::nullopt;

  SessionRecord::Prompt p;
  p.ts = seconds ? plat::utc_from_unix_seconds(*seconds).value_or(plat::kUnixEpoch) : plat::kUnixEpoch;
  p.prompt_text = cut_text(*text, kMessageTextLimit);
  // Counts the bytes of the whole text, not of the cut one, so it can be larger than the size of
  // prompt_text.
  p.prompt_length = static_cast<std::int64_t>(text->size());
  p.user_id = user_id;
  p.agent_source = kCodexSource;
  return p;
}

}  // namespace tw
