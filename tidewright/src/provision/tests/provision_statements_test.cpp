/*
 * Checks the SQL text built for the tables, the full-text settings and the catalog, without a
 * server. The two runs at the end also stay offline: one is refused for its catalog name, the
 * other for its connection string.
 */
#include <gtest/gtest.h>

#include "tidewright/src/provision/provision_statements.hpp"
#include "tidewright/src/provision/run_provision.hpp"

namespace {

TEST(ProvisionStatements, TablesAndTextIndexes) {
  const auto ddls = tw::idempotent_table_ddls();
  ASSERT_EQ(ddls.size(), 11u);
  EXPECT_EQ(ddls.front().first, "claude.conversations");
  EXPECT_EQ(ddls.back().first, "claude.tasks");
  // rfind from position 0 tests for a prefix, here also that the dot of the topic became an
  // underscore.
  for (const auto& [topic, ddl] : ddls) EXPECT_EQ(ddl.rfind("CREATE TABLE IF NOT EXISTS claude_", 0), 0u) << ddl;
  EXPECT_FALSE(tw::create_if_not_exists("claude.nothing"));

  const auto fts = tw::text_index_statements();
  ASSERT_EQ(fts.size(), 9u);
  // The two topics left out of the nine are the ones without full-text columns.
  for (const auto& [topic, stmt] : fts) {
    EXPECT_NE(topic, "claude.costs");
    EXPECT_NE(topic, "claude.activity");
  }
  EXPECT_EQ(fts.back().second,
            "ALTER TABLE claude_tasks SET (quarrix_enabled = true, quarrix_text_fields = 'title,description');");
  EXPECT_EQ(tw::text_index_columns("claude.tool_calls")->first,
            "tool_input_command,tool_input_path,tool_input_pattern,tool_result_content");
  EXPECT_FALSE(tw::text_index_columns("claude.costs"));
  // Topics are matched with regard to case: "claude.tasks" has columns, "claude.Tasks" is unknown.
  EXPECT_FALSE(tw::text_index_columns("claude.Tasks"));
}

TEST(ProvisionStatements, CatalogNames) {
  EXPECT_EQ(tw::create_polytarn_statement("claude_lumen"), "PRAGMA vesperline_create_ducklake('claude_lumen');");
  EXPECT_EQ(tw::attach_polytarn_statement("lumen2"), "ATTACH 'ducklake:lumen2' AS lumen2;");
  EXPECT_EQ(tw::use_polytarn_statement("lumen2"), "USE lumen2;");
  EXPECT_EQ(tw::sql_string_literal("o'clock"), "'o''clock'");
  struct Case { std::string name; bool ok; };
  // Both sides of the length limit are covered, 63 and 64 bytes. The name with an accent fails
  // because its last letter is two bytes outside ASCII.
  const Case cases[] = {
      {"claude_lumen", true}, {"_x9", true},  {"A", true},          {std::string(63, 'a'), true},
      {"", false},            {"9lives", false}, {"a-b", false},    {"o'clock", false},
      {"x; DROP TABLE y", false}, {"\"q\"", false}, {"caf\xC3\xA9", false}, {std::string(64, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::is_plain_identifier(c.name), c.ok) << c.name;
  // Refused before any connection is attempted (the string would not even parse).
  auto r = tw::run_provision("host= 'unterminated", "x; DROP TABLE y", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("Invalid polytarn name 'x; DROP TABLE y'", 0), 0u);
  // The same broken string with a valid name fails at the connection string, which shows that the
  // name was checked first above.
  EXPECT_EQ(tw::run_provision("host= 'unterminated", "ok", false).error().message().rfind("Invalid connection string", 0), 0u);
}

}  // namespace
