/*
 * Runs the whole provisioning against a scripted server and checks three things: the report, the
 * queries the server logged and the log lines. The rules handed to PgGateway make chosen
 * statements fail, return rows, send a notice or drop the connection; an empty array lets
 * everything succeed. LogCapture has to exist before run_provision is called, because it swaps the
 * default logger that the run writes to. The expected counts rest on eleven topics, nine of them
 * with full-text columns.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/provision/provision_statements.hpp"
#include "tidewright/src/provision/run_provision.hpp"
#include "tidewright/src/provision/tests/log_capture.hpp"
#include "tidewright/src/provision/tests/pg_gateway.hpp"

using plat::testing::ScopedEnv;
using tw::testing::LogCapture;
using tw::testing::PgGateway;

namespace {

// Builds the expected table names from TOPIC_ORDER by hand rather than with sql_table_name, so the
// test does not check that function against itself: "claude.tasks" becomes "claude_tasks".
std::vector<std::string> all_tables() {
  std::vector<std::string> out;
  for (const auto& t : tw::TOPIC_ORDER) {
    std::string name(t.topic);
    // Replaces the first dot only; a topic without one would index out of range, so each topic
    // needs a dot.
    name[name.find('.')] = '_';
    out.push_back(name);
  }
  return out;
}

// The plain case: nothing exists yet and nothing is refused, so all tables are new and the order
// of the statements can be checked by position.
TEST(ProvisionGateway, FreshServerGetsEverything) {
  PgGateway gw(nlohmann::json::array());
  ASSERT_TRUE(gw.ready());
  LogCapture log;
  auto report = tw::run_provision(gw.connection_string(), "claude_lumen", false);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->polytarn_created, "claude_lumen");
  EXPECT_EQ(report->tables_created, all_tables());
  EXPECT_TRUE(report->tables_skipped.empty());
  EXPECT_EQ(report->fts_enabled.size(), 9u);
  EXPECT_TRUE(report->errors.empty());
  EXPECT_TRUE(tw::provision_outcome(*report));

  const auto q = gw.queries();
  ASSERT_EQ(q.size(), 1u + 3u + 11u + 9u);
  EXPECT_EQ(q[0].connection, 1);
  EXPECT_EQ(q[0].query, "PRAGMA vesperline_create_ducklake('claude_lumen');");
  // The change from 1 to 2 shows that the catalog is attached on a new connection and not on the
  // one that created it.
  EXPECT_EQ(q[1].connection, 2);
  EXPECT_EQ(q[1].query, "ATTACH 'ducklake:claude_lumen' AS claude_lumen;");
  EXPECT_EQ(q[2].query, "USE claude_lumen;");
  // Index 3 is the query for existing tables, so the first CREATE is at 4.
  EXPECT_EQ(q[4].query.rfind("CREATE TABLE IF NOT EXISTS claude_conversations (\n    ", 0), 0u);
  EXPECT_EQ(q.back().query,
            "ALTER TABLE claude_tasks SET (quarrix_enabled = true, quarrix_text_fields = 'title,description');");
  const std::string text = log.text();
  // The first text is one block and so also fixes the order of its lines, from the first
  // connection to the first table; the second only has to occur somewhere.
  for (const char* line :
       {"info PGWire connected\ninfo Creating polytarn 'claude_lumen'...\ninfo Polytarn 'claude_lumen' created\n"
        "info Reconnecting to vend credentials for new catalog...\ninfo PGWire connected\ninfo Attaching polytarn...\n"
        "info Polytarn attached\ninfo Using claude_lumen.main\ninfo Creating table claude_conversations...\n",
        "info Enabling Quarrix FTS for claude_tasks...\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
}

// Mixes the ways in which an object can turn out to exist already with two real failures, and
// checks that each lands in the right list.
TEST(ProvisionGateway, ExistingObjectsAndFailuresAreReported) {
  PgGateway gw(nlohmann::json::array({
      {{"match", "vesperline_create_ducklake"}, {"error", "Catalog \"claude_lumen\" already exists"}},
      {{"match", "ATTACH"}, {"error", "database is already attached"}},
      {{"match", "information_schema.tables"}, {"rows", {{"claude_sessions"}, {"unrelated"}}}},
      {{"match", "claude_conversations ("}, {"error", "Table with name claude_conversations already exists!"}},
      {{"match", "claude_tool_calls ("}, {"notice", "relation \"claude_tool_calls\" already exists, skipping"}},
      {{"match", "claude_costs ("}, {"error", "permission denied"}},
      {{"match", "ALTER TABLE claude_tasks"}, {"error", "unknown option quarrix_enabled"}},
  }));
  ASSERT_TRUE(gw.ready());
  LogCapture log;
  auto report = tw::run_provision(gw.connection_string(), "claude_lumen", false);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_FALSE(report->polytarn_created);
  // Three tables are skipped for three different reasons: conversations by an error, tool_calls by
  // a notice and sessions by the listing. They appear in topic order, not in the order of the
  // rules, and the listed name "unrelated" is left out.
  EXPECT_EQ(report->tables_skipped,
            (std::vector<std::string>{"claude_conversations", "claude_tool_calls", "claude_sessions"}));
  // Eleven tables less three skipped and one refused.
  EXPECT_EQ(report->tables_created.size(), 7u);
  // claude_costs has no full-text columns, so its failed CREATE brings no second error;
  // claude_tasks was created and fails only in its ALTER, hence the suffix.
  EXPECT_EQ(report->errors, (std::vector<std::pair<std::string, std::string>>{
                                {"claude_costs", "permission denied"},
                                {"claude_tasks_quarrix", "unknown option quarrix_enabled"}}));
  EXPECT_EQ(report->fts_enabled.size(), 8u);
  auto outcome = tw::provision_outcome(*report);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Provisioning finished with 2 failed statements");
  EXPECT_NE(log.text().find("info Polytarn 'claude_lumen' already exists\n"), std::string::npos);
  EXPECT_NE(log.text().find("info Polytarn already attached\n"), std::string::npos);

  // Any other refusal of the catalog statements is a warning and the run goes on.
  PgGateway refusing(nlohmann::json::array({{{"match", "PRAGMA"}, {"error", "no such pragma"}},
                                            {{"match", "ATTACH"}, {"error", "ducklake unavailable"}}}));
  // This capture takes over from the one above while that is still alive. They are destroyed in
  // reverse order, so the first logger comes back before the original one does.
  LogCapture log2;
  report = tw::run_provision(refusing.connection_string(), "claude_lumen", false);
  ASSERT_TRUE(report);
  EXPECT_NE(log2.text().find("warning Polytarn creation: no such pragma\n"), std::string::npos);
  EXPECT_NE(log2.text().find("warning Attach: ducklake unavailable\n"), std::string::npos);
  EXPECT_EQ(report->tables_created.size(), 11u);
}

TEST(ProvisionGateway, SkipPolytarnStillReconnects) {
  PgGateway gw(nlohmann::json::array());
  LogCapture log;
  auto report = tw::run_provision(gw.connection_string(), "lumen_2", true);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->polytarn_created);
  const auto q = gw.queries();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q[0].connection, 2);  // the first connection sent nothing
  EXPECT_EQ(q[0].query, "ATTACH 'ducklake:lumen_2' AS lumen_2;");
  EXPECT_EQ(log.text().find("Creating polytarn"), std::string::npos);
  EXPECT_NE(log.text().find("Reconnecting to vend credentials"), std::string::npos);
}

// A failed USE is the one refused statement that ends the run with an error instead of a report.
TEST(ProvisionGateway, UseFailureEndsTheRun) {
  PgGateway gw(nlohmann::json::array({{{"match", "USE "}, {"error", "Catalog \"claude_lumen\" does not exist"}}}));
  LogCapture log;
  auto report = tw::run_provision(gw.connection_string(), "claude_lumen", false);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "Failed to USE polytarn: Catalog \"claude_lumen\" does not exist");
  EXPECT_NE(log.text().find("error USE failed: Catalog \"claude_lumen\" does not exist\n"), std::string::npos);
  // No table may be created once USE has failed, as it would end up outside the wanted catalog.
  for (const auto& q : gw.queries()) EXPECT_EQ(q.query.find("CREATE TABLE"), std::string::npos);
}

// The server hangs up during the sixth CREATE. The run still returns a report, in which each
// statement from there on is an error.
TEST(ProvisionGateway, BrokenConnectionFailsTheRest) {
  PgGateway gw(nlohmann::json::array({{{"match", "claude_file_edits ("}, {"close", true}}}));
  LogCapture log;
  auto report = tw::run_provision(gw.connection_string(), "claude_lumen", false);
  ASSERT_TRUE(report);
  // conversations to the fifth topic went through; claude_file_edits is the sixth.
  EXPECT_EQ(report->tables_created.size(), 5u);
  // The six tables from claude_file_edits onward and all nine full-text statements: 15 errors.
  EXPECT_EQ(report->errors.size(), 6u + 9u);
  EXPECT_EQ(report->errors.front().first, "claude_file_edits");
  EXPECT_EQ(report->errors.back().first, "claude_tasks_quarrix");
  const std::string text = log.text();
  const auto first = text.find("error PGWire connection error: ");
  EXPECT_NE(first, std::string::npos) << text;
  // The phrase itself starts 6 characters after `first`, so a search from 10 onward can only find
  // a second report. The lost connection must be logged once, not for each of the 15 failures.
  EXPECT_EQ(text.find("PGWire connection error", first + 10), std::string::npos) << text;
  EXPECT_FALSE(tw::provision_outcome(*report));
}

// The connection string here holds no password, so it has to come from PGPASSWORD or from the
// password file in the home directory.
TEST(ProvisionGateway, PasswordFromEnvironmentOrPassFile) {
  PgGateway gw(nlohmann::json::array());
  const std::string without_password =
      "postgresql://admin@127.0.0.1:" + std::to_string(gw.port()) + "/vesperline";
  plat::testing::TempDir home;
  // An empty home directory keeps the password file of whoever runs the test out of play.
  ScopedEnv home_env("HOME", home.path().string());
  // PGPASSFILE would take the place of ~/.pgpass, so it is cleared.
  ScopedEnv no_passfile("PGPASSFILE", std::nullopt);
  {
    ScopedEnv pw("PGPASSWORD", "pw-Gate");
    EXPECT_TRUE(tw::run_provision(without_password, "claude_lumen", true));
  }
  {
    ScopedEnv pw("PGPASSWORD", std::nullopt);
    // Fails first without any password, which shows that the later success comes from the file.
    auto r = tw::run_provision(without_password, "claude_lumen", true);
    ASSERT_FALSE(r);
    const auto pgpass = home.path() / ".pgpass";
    // The fields are host, port, database, user and password, with * for any database. The
    // temporary stream closes at the end of this statement, so the file is complete before the
    // next run.
    std::ofstream(pgpass) << "127.0.0.1:" << gw.port() << ":*:admin:pw-Gate\n";
    // libpq ignores a password file that group or others may access.
    std::filesystem::permissions(pgpass, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    r = tw::run_provision(without_password, "claude_lumen", true);
    EXPECT_TRUE(r) << r.error().message();
  }
  // A wrong password fails the connection, and the error does not repeat it.
  auto r = tw::run_provision("host=127.0.0.1 port=" + std::to_string(gw.port()) +
                                 " user=admin password=Wrong-Secret-1 dbname=x",
                             "claude_lumen", false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("password authentication failed"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("Wrong-Secret-1"), std::string::npos);
}

}  // namespace
