#pragma once
// The statements provisioning sends: the catalog (polytarn), the eleven topic tables and the
// full-text settings of nine of them.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw {

struct TopicTextIndex {
  std::string_view topic;
  std::string_view columns;  // comma-separated; empty for none
};

// The eleven topics in provisioning order with their full-text columns.
extern const std::array<TopicTextIndex, 11> TOPIC_ORDER;

// True for a plain SQL identifier: an ASCII letter or "_", then letters, digits or "_", at most 63
// bytes. Only such a catalog name may be written after AS and USE.
bool is_plain_identifier(std::string_view name);

// The text inside single quotes with every "'" doubled.
std::string sql_string_literal(std::string_view text);

std::string create_polytarn_statement(std::string_view name);  // PRAGMA vesperline_create_ducklake('..');
std::string attach_polytarn_statement(std::string_view name);  // ATTACH 'ducklake:..' AS ..;
std::string use_polytarn_statement(std::string_view name);     // USE ..;

// The table's CREATE statement with "CREATE TABLE IF NOT EXISTS ", or none without a definition.
std::optional<std::string> create_if_not_exists(std::string_view topic);
// (topic, statement) for every topic with a table definition, in provisioning order.
std::vector<std::pair<std::string, std::string>> idempotent_table_ddls();

// The comma-separated full-text columns of a topic and its ALTER TABLE statement; none for a topic
// without full-text columns.
std::optional<std::pair<std::string, std::string>> text_index_columns(std::string_view topic);
// (topic, statement) for the topics with full-text columns, in provisioning order.
std::vector<std::pair<std::string, std::string>> text_index_statements();

// The statement that lists the tables already in the current schema.
std::string_view existing_tables_query();

}  // namespace tw
