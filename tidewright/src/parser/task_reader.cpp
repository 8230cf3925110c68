/*
 * Turns a task file into task records, one for a lone JSON value or one per item of an array.
 * parse_task_file reads the file once and passes the folder name and modification time to
 * parse_task_record, so all tasks of one file share their session id and timestamp.
 */
#include "tidewright/src/parser/task_reader.hpp"

#include "tidewright/src/parser/file_inputs.hpp"

namespace tw {

namespace {

// An absent member and one that is not an array both give no value, so a plain string under
// "blocks" is dropped rather than stored.
OptText array_json(const JsonValue* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  return compact_json(*value);
}

}  // namespace

SessionRecord::Task parse_task_record(const JsonValue& task, std::string_view folder_name, Timestamp file_time,
                                      std::string_view user_id) {
  SessionRecord::Task t;
  t.session_id = folder_name;
  // The older or newer spelling "task_id" is tried only when "id" yields no text, and "unknown"
  // stands in when neither does.
  if (auto id = json_text_member(task, "id")) {
    t.task_id = std::move(*id);
  } else {
    t.task_id = json_text_or(&task, "task_id", "unknown");
  }
  t.ts = file_time;
  t.source_type = "task";
  // Presence alone picks the key here: a task with a "subject" never falls back to its "title",
  // whatever the subject holds.
  if (json_member(task, "subject") != nullptr) {
    t.title = json_text_or(&task, "subject", "untitled");
  } else {
    t.title = json_text_or(&task, "title", "untitled");
  }
  t.description = json_text_member(task, "description");
  t.status = json_text_member(task, "status");
  t.blocks = array_json(json_member(task, "blocks"));
  const JsonValue* blocked_by = json_member(task, "blockedBy");
  // Also chosen by presence, so a "blockedBy" that is not an array leaves the field unset even if
  // "blocked_by" holds one.
  if (blocked_by == nullptr) blocked_by = json_member(task, "blocked_by");
  t.blocked_by = array_json(blocked_by);
  t.user_id = user_id;
  return t;
}

std::vector<SessionRecord::Task> parse_task_file(const std::filesystem::path& path, std::string_view user_id) {
  const auto text = read_utf8_file(path);
  if (!text) return {};
  const auto parsed = plat::json::parse(*text);
  if (!parsed) return {};
  const std::string folder = folder_name_or_unknown(path);
  const Timestamp time = file_modified_time(path);

  std::vector<SessionRecord::Task> out;
  if (parsed->is_array()) {
    out.reserve(parsed->items.size());
    for (const auto& task : parsed->items) out.push_back(parse_task_record(task, folder, time, user_id));
  } else {
    out.push_back(parse_task_record(*parsed, folder, time, user_id));
  }
  return out;
}

}  // namespace tw
