/*
 * Turns two JSON summary files into flat daily records, each stamped with the caller's user id.
 * Both parsers load the whole file first and then walk it through pointers into the parsed tree,
 * so `doc` has to stay alive until the last record is built. A file that cannot be read or parsed,
 * or whose top-level member has the wrong type, gives an empty list, while a bad day is skipped on
 * its own.
 */
#include "tidewright/src/parser/usage_cache_readers.hpp"

#include <map>

#include "tidewright/src/parser/file_inputs.hpp"
#include "tidewright/src/parser/json_values.hpp"

namespace tw {

namespace {

std::optional<JsonValue> read_json_file(const std::filesystem::path& path) {
  const auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  auto parsed = plat::json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A count: an in-range integer, else 0.
std::int64_t count_of(const JsonValue* object, std::string_view key) {
  return json_integer_member(object, key).value_or(0);
}

// The members of an object by key, ascending; a key given twice keeps its later value.
std::map<std::string, const JsonValue*> sorted_members(const JsonValue& object) {
  std::map<std::string, const JsonValue*> out;
  // `keys` and `values` run in parallel. The map holds pointers into `object` and must not outlive
  // it.
  for (std::size_t i = 0; i < object.keys.size(); ++i) out[object.keys[i]] = &object.values[i];
  return out;
}

}  // namespace

std::vector<SessionRecord::Activity> parse_stats_cache(const std::filesystem::path& path, std::string_view user_id) {
  const auto doc = read_json_file(path);
  const JsonValue* days = doc ? json_member(*doc, "dailyActivity") : nullptr;
  if (days == nullptr || !days->is_array()) return {};

  std::vector<SessionRecord::Activity> out;
  for (const auto& day : days->items) {
    auto date = json_text_member(day, "date");
    if (!date) continue;
    // Checked before `date` is moved into the record below, since `parse_day` still needs its
    // text.
    const auto ts = plat::parse_day(*date);
    if (!ts) continue;
    SessionRecord::Activity a;
    a.date_str = std::move(*date);
    a.ts = *ts;
    a.message_count = count_of(&day, "messageCount");
    a.session_count = count_of(&day, "sessionCount");
    a.tool_call_count = count_of(&day, "toolCallCount");
    a.user_id = user_id;
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<SessionRecord::Cost> parse_cost_cache(const std::filesystem::path& path, std::string_view user_id) {
  const auto doc = read_json_file(path);
  const JsonValue* days = doc ? json_member(*doc, "days") : nullptr;
  if (days == nullptr || !days->is_object()) return {};

  std::vector<SessionRecord::Cost> out;
  for (const auto& [date, models] : sorted_members(*days)) {
    const auto ts = plat::parse_day(date);
    if (!ts || !models->is_object()) continue;
    // One day with models "b" and "a" gives two records, "a" first, both with that day's date; a
    // day with no models gives none.
    for (const auto& [model, usage] : sorted_members(*models)) {
      SessionRecord::Cost c;
      c.date_str = date;
      c.ts = *ts;
      c.model = model;
      c.input_tokens = count_of(usage, "input");
      c.output_tokens = count_of(usage, "output");
      c.cache_read_tokens = count_of(usage, "cacheRead");
      c.cache_write_tokens = count_of(usage, "cacheWrite");
      c.user_id = user_id;
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace tw
