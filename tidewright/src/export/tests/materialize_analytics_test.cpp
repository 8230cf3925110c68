/*
 * Runs the analytical step end to end: builds five base tables with the export's own sink, lets
 * the real duckdb program work on them and reads the resulting Parquet files back as text. The row
 * helpers fill one row each, and export_base_tables puts them together into sessions whose
 * expected figures can be worked out by hand. The tables, the manifest and a program on PATH must
 * be in place before materialize_analytics is called; the second test takes away the program, then
 * a table, then that table's readable content.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/text/sql_literal.hpp"
#include "tidewright/src/export/export_manifest.hpp"
#include "tidewright/src/export/materialize_analytics.hpp"
#include "tidewright/src/ingestion/parquet/parquet_sender.hpp"
#include "tidewright/src/ingestion/parquet/tests/duckdb_reader.hpp"
#include "tidewright/src/tables/session_tables.hpp"

namespace fs = std::filesystem;
using plat::testing::ScopedEnv;
using plat::testing::TempDir;
using tw::testing::DuckdbReader;
using Rows = std::vector<std::vector<std::string>>;

namespace {

constexpr std::int64_t kStart = 1'700'000'000;  // 2023-11-14 22:13:20

// Splits seconds after kStart into whole seconds and nanoseconds: 619.5 becomes kStart + 619 and
// 500'000'000. `seconds` must not be negative, since the remainder would then not fit the unsigned
// nanoseconds.
tw::Timestamp at(double seconds) {
  const auto whole = static_cast<std::int64_t>(seconds);
  return {kStart + whole, static_cast<std::uint32_t>((seconds - static_cast<double>(whole)) * 1e9)};
}

// Gives an id such as user310.000000, distinct within a session but not across them: both sa and
// sb have user0.000000. `role` is read for the id and the type before it is moved into its own
// field, so that assignment has to come last of the three.
tw::ConversationRow message(std::string session, double seconds, std::string role) {
  tw::ConversationRow row;
  row.session_id = std::move(session);
  row.message_uuid = role + std::to_string(seconds);
  row.ts = at(seconds);
  row.msg_type = role;
  row.role = std::move(role);
  row.project_path = "/home/dev/projects/tidewright";
  row.user_id = "dev";
  row.agent_source = "claude_code";
  return row;
}

// Path, command and error flag stay null unless given, so a call without a path adds nothing to
// the files touched. The id is made from `name` before `name` is moved away.
tw::ToolCallRow tool(std::string session, double seconds, std::string name, tw::OptText path = std::nullopt,
                     tw::OptText command = std::nullopt, tw::OptFlag error = std::nullopt) {
  tw::ToolCallRow row;
  row.session_id = std::move(session);
  row.tool_use_id = name + std::to_string(seconds);
  row.ts = at(seconds);
  row.tool_name = std::move(name);
  row.tool_input_path = std::move(path);
  row.tool_input_command = std::move(command);
  row.tool_result_is_error = error;
  row.project_path = "/home/dev/projects/tidewright";
  row.user_id = "dev";
  row.agent_source = "claude_code";
  return row;
}

// A count or duration passed as null is left for the analytical step to fill in.
tw::SessionRow session(std::string id, std::string event, tw::OptText project, tw::OptInt messages,
                       tw::OptInt calls, tw::OptInt duration) {
  tw::SessionRow row;
  row.session_id = std::move(id);
  row.event_type = std::move(event);
  row.ts = at(0);
  row.project_path = std::move(project);
  row.message_count = messages;
  row.tool_call_count = calls;
  row.duration_secs = duration;
  row.total_cost_usd = 0.5;
  row.user_id = "dev";
  row.agent_source = "claude_code";
  return row;
}

tw::FileEditRow edit(std::string session, std::string path, std::int64_t added) {
  tw::FileEditRow row;
  row.session_id = std::move(session);
  row.file_path = std::move(path);
  row.lines_added = added;
  row.user_id = "dev";
  return row;
}

tw::SubagentRow subagent(std::string parent) {
  tw::SubagentRow row;
  row.parent_session_id = std::move(parent);
  row.agent_id = "agent-1";
  row.project_path = "/home/dev/projects/tidewright";
  row.user_id = "dev";
  return row;
}

// The five base tables through the export's own Parquet sink:
//  - "sa": answers followed by a wait of exactly 300 s ("break") and of 299.5 s ("think"); three
//    Reads, an Edit, two Reads (three runs of calls); no counts of its own.
//  - "sb": one call per phase rule, test and plain file edits, a subagent, counts of its own.
//  - "sc": no tool calls, no files; "sd": no tool calls, a test file; "se": neither start nor end.
void export_base_tables(const fs::path& dir) {
  // A wait runs from an answer to the user's next message: in sa 10 to 310 and 320 to 619.5, in sb
  // 5 to 8. The 299.5 s wait is reported as 300 yet stays a think, so its type comes from the
  // unrounded length, while human_wait_ratio uses the rounded one: (300 + 300) / 700 = 0.857. The
  // 3 s wait of sb is of type auto and does not count towards the ratio.
  std::vector<tw::ConversationRow> messages = {
      message("sa", 0, "user"),        message("sa", 10, "assistant"), message("sa", 310, "user"),
      message("sa", 320, "assistant"), message("sa", 619.5, "user"),   message("sa", 700, "assistant"),
      message("sb", 0, "user"),        message("sb", 5, "assistant"),  message("sb", 8, "user"),
  };
  // In sa the calls at 11 to 13 make one research run of 2 s with 3 calls, 1 error and 1 file, as
  // a.ts is counted once and the call without a path not at all; 1 error in 6 calls is the error
  // rate 0.1667. In sb eight calls give seven phases, so exactly two neighbours share one. Its
  // first call is testing by its path, and its last, with the tool name Unknown, ends up as
  // research.
  std::vector<tw::ToolCallRow> calls = {
      tool("sa", 11, "Read"),
      tool("sa", 12, "Read", "/src/a.ts", std::nullopt, true),
      tool("sa", 13, "Read", "/src/a.ts"),
      tool("sa", 14, "Edit", "/src/app.ts"),
      tool("sa", 15, "Read", "/src/b.ts"),
      tool("sa", 16, "Read"),
      tool("sb", 1, "Edit", "/repo/Tests/a.rs"),
      tool("sb", 2, "Bash", std::nullopt, "git commit -m 'add test'"),
      tool("sb", 3, "Bash", std::nullopt, "git push"),
      tool("sb", 4, "Bash", std::nullopt, "cargo build"),
      tool("sb", 5, "Bash", std::nullopt, "ls"),
      tool("sb", 6, "AskUserQuestion"),
      tool("sb", 7, "Agent"),
      tool("sb", 8, "Unknown"),
  };
  // The team is the last part of the project path: myteam in spite of the closing slash, q for
  // /p/q, default for a null path and an empty name for a path without "/". sb keeps its own 7, 99
  // and 1000 although it has 3 messages and 8 calls. se stays in the sessions table but gets no
  // quality row.
  std::vector<tw::SessionRow> sessions = {
      session("sa", "end", "/home/dev/projects/myteam/", std::nullopt, std::nullopt, std::nullopt),
      session("sb", "start", std::nullopt, 7, 99, 1000),
      session("sc", "end", "C:\\work\\x", std::nullopt, std::nullopt, 50),
      session("sd", "end", "/p/q", std::nullopt, std::nullopt, 60),
      session("se", "other", "/p/q", std::nullopt, std::nullopt, 60),
  };
  // spec_helper.rb is a test file and main.rs is not, hence a test_file_ratio of 1 / 2 for sb and
  // 1 / 1 for sd, and null where a session has no edits. sa has none here despite its Edit call,
  // so its files_modified is 0.
  std::vector<tw::FileEditRow> edits = {edit("sb", "src/spec_helper.rb", 5), edit("sb", "src/main.rs", 3),
                                        edit("sd", "test_x.py", 1)};
  std::vector<tw::SubagentRow> subagents = {subagent("sb")};

  auto sink = tw::create_output_dir(dir);
  ASSERT_TRUE(sink);
  std::vector<std::pair<std::string, plat::arrow::RecordBatchPtr>> batches = {
      {"claude.conversations", *tw::build_conversations_batch(messages)},
      {"claude.tool_calls", *tw::build_tool_calls_batch(calls)},
      {"claude.file_edits", *tw::build_file_edits_batch(edits)},
      {"claude.subagents", *tw::build_subagents_batch(subagents)},
      {"claude.sessions", *tw::build_sessions_batch(sessions)},
  };
  // The coroutine holds `batches` and `sink` by reference; that works because io.run() returns
  // only once it has ended, with both still in scope.
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto& [topic, batch] : batches) {
          const plat::Status sent = co_await (*sink)->send_batch(topic, batch);
          // EXPECT and not ASSERT: the plain return inside ASSERT does not compile in a coroutine.
          EXPECT_TRUE(sent);
        }
      },
      asio::detached);
  io.run();
  (*sink)->finish();
  ASSERT_TRUE((*sink)->failed_tables().empty());
}

// The folder of the test's duckdb goes first, as the search takes the first match; the rest of
// PATH is kept behind it.
std::string path_with_our_duckdb() {
  const char* path = std::getenv("PATH");
  return std::string(TW_DUCKDB_DIR) + ":" + (path ? path : "");
}

// A quoted path can stand after FROM, where DuckDB reads the file as a table; the quoting also
// copes with the apostrophe in the first test's folder name.
std::string file(const fs::path& dir, const std::string& name) { return plat::sql_string_literal((dir / name).string()); }

std::string read(const fs::path& path) { return plat::read_file(path).value_or("<unreadable>"); }

}  // namespace

TEST(MaterializeAnalytics, BuildsTheAnalyticalTablesAndListsThemInTheManifest) {
  TempDir tmp;
  const fs::path dir = tmp / "it's the \"export\"";  // the directory's name goes into the script quoted
  export_base_tables(dir);
  ASSERT_EQ(tw::write_export_manifest(dir).value_or(0), 5u);

  ScopedEnv path("PATH", path_with_our_duckdb());
  auto outcome = tw::materialize_analytics(dir);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  // 3 counts the v_ tables alone, though five names are added to the manifest.
  EXPECT_EQ(*outcome, 3u);
  EXPECT_FALSE(fs::exists(dir / "_analytic.sql"));
  const std::string manifest = read(dir / "manifest.json");
  EXPECT_NE(manifest.find("\"tables\": [\n    \"claude_conversations\",\n    \"claude_file_edits\",\n"
                          "    \"claude_sessions\",\n    \"claude_subagents\",\n    \"claude_tool_calls\",\n"
                          "    \"v_session_gaps\",\n    \"v_session_tool_phases\",\n    \"v_session_quality\",\n"
                          "    \"user_directory\",\n    \"model_prices\"\n  ]"),
            std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("    \"model_prices\": 1,\n"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("    \"v_session_tool_phases\": 1\n  },"), std::string::npos) << manifest;

  DuckdbReader db;
  EXPECT_EQ(db.rows("SELECT model, input_cost_per_token, typeof(output_cost_per_token) FROM " +
                    file(dir, "model_prices.parquet") + " WHERE model = 'claude-haiku-4-5'"),
            (Rows{{"claude-haiku-4-5", "8e-07", "DOUBLE"}}));
  EXPECT_EQ(db.value("SELECT count(*) FROM " + file(dir, "model_prices.parquet")), "5");
  EXPECT_EQ(db.rows("SELECT DISTINCT compression FROM parquet_metadata(" + file(dir, "v_session_quality.parquet") + ")"),
            (Rows{{"ZSTD"}}));

  // Enriched base tables: added columns last; session counts filled in where the row had none.
  EXPECT_EQ(db.rows("SELECT string_agg(column_name, ',') FROM (SELECT column_name FROM (DESCRIBE SELECT * FROM " +
                    file(dir, "claude_sessions.parquet") + ") OFFSET 10)"),
            (Rows{{"user_id,agent_source,user_email,team_name,message_count,tool_call_count,duration_secs"}}));
  // sa had no figures of its own: 6 messages, 6 calls, and 700 s from its first message to its
  // last.
  EXPECT_EQ(db.rows("SELECT session_id, team_name, message_count, tool_call_count, duration_secs FROM " +
                    file(dir, "claude_sessions.parquet") + " ORDER BY session_id"),
            (Rows{{"sa", "myteam", "6", "6", "700"},
                  {"sb", "default", "7", "99", "1000"},
                  {"sc", "", "0", "0", "50"},
                  {"sd", "q", "0", "0", "60"},
                  {"se", "q", "0", "0", "60"}}));
  EXPECT_EQ(db.rows("SELECT user_email, team_name, org_name FROM " + file(dir, "claude_conversations.parquet") +
                    " LIMIT 1"),
            (Rows{{"dev", "tidewright", "Personal"}}));
  EXPECT_EQ(db.value("SELECT count(*) FROM (DESCRIBE SELECT * FROM " + file(dir, "claude_file_edits.parquet") + ")"),
            "12");
  // One row for each user and team of the sessions: q appears once for sd and se, and tidewright,
  // the team of the conversations' project, not at all.
  EXPECT_EQ(db.rows("SELECT * FROM " + file(dir, "user_directory.parquet") + " ORDER BY team_name"),
            (Rows{{"dev", "Personal", "", "engineer", "engineering", "personal"},
                  {"dev", "Personal", "default", "engineer", "engineering", "personal"},
                  {"dev", "Personal", "myteam", "engineer", "engineering", "personal"},
                  {"dev", "Personal", "q", "engineer", "engineering", "personal"}}));

  // Waits: exactly 300 s is a break, 299.5 s a think.
  EXPECT_EQ(db.rows("SELECT session_id, start_ts, end_ts, gap_secs, gap_type, user_id, team_name FROM " +
                    file(dir, "v_session_gaps.parquet") + " ORDER BY session_id, start_ts"),
            (Rows{{"sa", "2023-11-14 22:13:30", "2023-11-14 22:18:30", "300", "break", "dev", "myteam"},
                  {"sa", "2023-11-14 22:18:40", "2023-11-14 22:23:39.5", "300", "think", "dev", "myteam"},
                  {"sb", "2023-11-14 22:13:25", "2023-11-14 22:13:28", "3", "auto", "dev", "default"}}));

  // Runs of calls of one phase.
  EXPECT_EQ(db.rows("SELECT phase_name, phase_order, duration_secs, tool_count, error_count, files_touched FROM " +
                    file(dir, "v_session_tool_phases.parquet") + " WHERE session_id = 'sa' ORDER BY phase_order"),
            (Rows{{"research", "1", "2", "3", "1", "1"},
                  {"implementation", "2", "0", "1", "0", "1"},
                  {"research", "3", "1", "2", "0", "1"}}));
  EXPECT_EQ(db.rows("SELECT string_agg(phase_name, ',' ORDER BY phase_order) FROM " +
                    file(dir, "v_session_tool_phases.parquet") + " WHERE session_id = 'sb'"),
            (Rows{{"testing,commit,verification,implementation,requirements,design,research"}}));

  // Quality: one row per start or end session.
  EXPECT_EQ(db.rows("SELECT session_id, phases_completed, has_research, has_design, has_testing, test_file_ratio, "
                    "error_rate, files_modified, lines_added, used_subagents, human_wait_ratio, think_gaps, break_gaps, "
                    "longest_gap_secs, round(systematic_score, 6) FROM " +
                    file(dir, "v_session_quality.parquet") + " ORDER BY session_id"),
            (Rows{{"sa", "2", "true", "false", "false", "NULL", "0.16666666666666666", "0", "0.0", "false",
                   "0.8571428571428571", "1", "1", "300", "0.066667"},
                  {"sb", "7", "true", "true", "true", "0.5", "0.0", "2", "8.0", "true", "0.0", "0", "0", "3", "1.0"},
                  {"sc", "0", "NULL", "NULL", "NULL", "NULL", "0.0", "0", "0.0", "false", "0.0", "0", "0", "0", "0.0"},
                  {"sd", "0", "NULL", "NULL", "NULL", "1.0", "0.0", "1", "1.0", "false", "0.0", "0", "0", "0", "0.2"}}));
  EXPECT_EQ(db.rows("SELECT string_agg(column_name, ',') FROM (DESCRIBE SELECT * FROM " +
                    file(dir, "v_session_quality.parquet") + ")"),
            (Rows{{"session_id,user_email,user_id,team_name,duration_secs,message_count,tool_call_count,"
                   "total_cost_usd,phases_completed,has_research,has_design,has_implementation,has_testing,"
                   "has_verification,has_commit,test_file_ratio,error_rate,files_modified,lines_added,"
                   "used_subagents,human_wait_ratio,avg_think_secs,think_gaps,break_gaps,day_breaks,"
                   "longest_gap_secs,systematic_score"}}));

  // A second export into the same directory lists the analytical files too; the analytics then add
  // no second copy of their names.
  export_base_tables(dir);
  // The five analytical files of the first run are still there, so the manifest finds 5 + 5 by
  // name and sorts them together.
  ASSERT_EQ(tw::write_export_manifest(dir).value_or(0), 10u);
  ASSERT_TRUE(tw::materialize_analytics(dir));
  const std::string again = read(dir / "manifest.json");
  EXPECT_NE(again.find("\"tables\": [\n    \"claude_conversations\",\n    \"claude_file_edits\",\n"
                       "    \"claude_sessions\",\n    \"claude_subagents\",\n    \"claude_tool_calls\",\n"
                       "    \"model_prices\",\n    \"user_directory\",\n    \"v_session_gaps\",\n"
                       "    \"v_session_quality\",\n    \"v_session_tool_phases\"\n  ]"),
            std::string::npos)
      << again;
}

TEST(MaterializeAnalytics, FailuresAreReportedAndLeaveTheManifestAlone) {
  TempDir tmp;
  const fs::path dir = tmp / "out";
  export_base_tables(dir);
  ASSERT_EQ(tw::write_export_manifest(dir).value_or(0), 5u);
  const std::string manifest = read(dir / "manifest.json");

  {
    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    // The program is looked for first, so this fails before the tables are checked.
    auto missing_program = tw::materialize_analytics(dir);
    ASSERT_FALSE(missing_program);
    EXPECT_EQ(missing_program.error().message(), "duckdb CLI not found on PATH");
  }

  ScopedEnv path("PATH", path_with_our_duckdb());
  fs::remove(dir / "claude_sessions.parquet");
  auto missing_table = tw::materialize_analytics(dir);
  ASSERT_FALSE(missing_table);
  EXPECT_EQ(missing_table.error().message(), "Required table claude_sessions.parquet not found in " + dir.string());

  // A base file the program cannot read: its error comes back whole, nothing is added to the manifest.
  std::ofstream(dir / "claude_sessions.parquet") << "not parquet";
  // The check ahead of the run only asks whether the file is there, so this one passes it and the
  // failure comes from duckdb.
  auto failed = tw::materialize_analytics(dir);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("DuckDB failed: ", 0), 0u) << failed.error().message();
  EXPECT_NE(failed.error().message().find("claude_sessions.parquet"), std::string::npos) << failed.error().message();
  // The script is removed before the exit status is looked at, so it is gone after a failed run
  // too.
  EXPECT_FALSE(fs::exists(dir / "_analytic.sql"));
  // Tables are listed only after duckdb ends with status 0, so the manifest keeps its bytes.
  EXPECT_EQ(read(dir / "manifest.json"), manifest);
}
