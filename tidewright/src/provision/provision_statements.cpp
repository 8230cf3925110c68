/*
 * Builds the SQL text for provisioning; nothing here runs it. `TOPIC_ORDER` drives both the table
 * list and the text-index list, so the two come out in the same topic order. The statements for a
 * named catalog take the name from the caller and do not check it themselves.
 */
#include "tidewright/src/provision/provision_statements.hpp"

#include <fmt/format.h>

#include "tidewright/src/tables/table_catalog.hpp"

namespace tw {

// Empty columns mean the topic has no text index. The column lists go between single quotes
// unescaped, so they must not contain a quote.
const std::array<TopicTextIndex, 11> TOPIC_ORDER = {{
    {"claude.conversations", "content_text,project_path,git_branch"},
    {"claude.tool_calls", "tool_input_command,tool_input_path,tool_input_pattern,tool_result_content"},
    {"claude.sessions", "project_path,git_branch"},
    {"claude.debug_logs", "log_message,log_component"},
    {"claude.telemetry", "event_name,metadata_json"},
    {"claude.file_edits", "file_path"},
    {"claude.costs", ""},
    {"claude.prompts", "prompt_text,project_path"},
    {"claude.activity", ""},
    {"claude.subagents", "agent_type,project_path"},
    {"claude.tasks", "title,description"},
}};

bool is_plain_identifier(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  // Explicit ASCII ranges keep the answer independent of the locale: "_a9" passes, "9a" and "a-b"
  // do not.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string sql_string_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Doubling the quote keeps it inside the literal: it's becomes 'it''s'.
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  return out + "'";
}

std::string create_polytarn_statement(std::string_view name) {
  return fmt::format("PRAGMA vesperline_create_ducklake({});", sql_string_literal(name));
}

std::string attach_polytarn_statement(std::string_view name) {
  // The name appears twice, escaped in the literal but bare after AS, so it must already satisfy
  // `is_plain_identifier`: "lake" gives ATTACH 'ducklake:lake' AS lake;
  return fmt::format("ATTACH {} AS {};", sql_string_literal("ducklake:" + std::string(name)), name);
}

std::string use_polytarn_statement(std::string_view name) { return fmt::format("USE {};", name); }

std::optional<std::string> create_if_not_exists(std::string_view topic) {
  auto ddl = create_table_ddl(topic);
  if (!ddl) return std::nullopt;
  constexpr std::string_view plain = "CREATE TABLE ";
  // Only the first match is rewritten; DDL without this exact phrase is returned unchanged.
  if (const auto at = ddl->find(plain); at != std::string::npos) {
    ddl->replace(at, plain.size(), "CREATE TABLE IF NOT EXISTS ");
  }
  return ddl;
}

std::vector<std::pair<std::string, std::string>> idempotent_table_ddls() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& t : TOPIC_ORDER) {
    if (auto ddl = create_if_not_exists(t.topic)) out.emplace_back(std::string(t.topic), std::move(*ddl));
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> text_index_columns(std::string_view topic) {
  for (const auto& t : TOPIC_ORDER) {
    // A topic without columns therefore ends in nullopt, just like an unknown one.
    if (t.topic != topic || t.columns.empty()) continue;
    return std::make_pair(
        std::string(t.columns),
        fmt::format("ALTER TABLE {} SET (quarrix_enabled = true, quarrix_text_fields = '{}');",
                    sql_table_name(topic), t.columns));
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> text_index_statements() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& t : TOPIC_ORDER) {
    if (auto s = text_index_columns(t.topic)) out.emplace_back(std::string(t.topic), std::move(s->second));
  }
  return out;
}

std::string_view existing_tables_query() {
  // Limited to the current database and schema, so a table of the same name elsewhere is not
  // reported.
  return "SELECT table_name FROM information_schema.tables "
         "WHERE table_catalog = current_database() AND table_schema = current_schema();";
}

}  // namespace tw
