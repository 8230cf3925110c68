#include "tidewright/src/parser/todo_reader.hpp"

#include "tidewright/src/parser/file_inputs.hpp"

namespace tw {

std::optional<SessionRecord::Task> parse_todo_item(const JsonValue& item, std::string_view session_id,
                                                   std::string_view file_stem, Timestamp file_time,
                                                   std::string_view user_id) {
  // The mere presence of content decides the key, so {"content":5,"title":"x"} gives no record:
  // title is not tried.
  const char* text_key = json_member(item, "content") != nullptr ? "content" : "title";
  auto text = json_text_member(item, text_key);
  if (!text || text->empty()) return std::nullopt;

  SessionRecord::Task t;
  t.session_id = session_id;
  t.task_id = json_text_or(&item, "id", file_stem);
  t.ts = file_time;
  t.source_type = "todo";
  t.title = std::move(*text);
  t.status = json_text_member(item, "status");
  t.priority = json_text_member(item, "priority");
  t.user_id = user_id;
  return t;
}

std::vector<SessionRecord::Task> parse_todo_file(const std::filesystem::path& path, std::string_view user_id) {
  const auto text = read_utf8_file(path);
  if (!text) return {};
  const auto parsed = plat::json::parse(*text);
  if (!parsed) return {};
  const std::string stem = file_stem_or_unknown(path);
  // The session id is what precedes the first "-agent-": "s1-agent-a2" gives "s1". A stem without
  // that mark is used whole.
  const std::size_t agent = stem.find("-agent-");
  const std::string session_id = agent == std::string::npos ? stem : stem.substr(0, agent);
  const Timestamp time = file_modified_time(path);

  std::vector<SessionRecord::Task> out;
  auto add = [&](const JsonValue& item) {
    if (auto t = parse_todo_item(item, session_id, stem, time, user_id)) out.push_back(std::move(*t));
  };
  if (parsed->is_array()) {
    for (const auto& item : parsed->items) add(item);
  } else {
    add(*parsed);
  }
  return out;
}

}  // namespace tw
