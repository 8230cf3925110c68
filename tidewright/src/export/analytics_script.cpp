/*
 * Composes one SQL script in DuckDB's dialect and returns it as text; nothing is run here. The
 * script loads the exported Parquet files into underscore-named tables, derives enriched tables
 * from them, and from those the gap, phase and quality tables, writing results as Parquet to the
 * same directory. Statement order matters: the quality table reads the gaps and phases, and both
 * of these read enriched tables. Column names are pasted in as raw SQL, while file names and
 * search words go through plat::sql_string_literal.
 */
#include "tidewright/src/export/analytics_script.hpp"

#include "platform/text/sql_literal.hpp"

namespace tw {

namespace {

// The last "/"-separated component of a project path (a trailing "/" allowed), "default" for none.
std::string team_name_of(std::string_view column) {
  // '/home/ana/app' and '/home/ana/app/' both give 'app'. COALESCE supplies 'default' when the
  // column is NULL.
  return "COALESCE(regexp_extract(" + std::string(column) + ", '/([^/]+)/?$', 1), 'default')";
}

// Case-insensitive substring test of a text column against any of the given words.
std::string contains_any(std::string_view column, std::initializer_list<std::string_view> words) {
  // Words must be given in lower case, since only the column is lowered. The outer parentheses
  // keep the ORs together behind a caller's AND; an empty list would give "()", which is not valid
  // SQL. A NULL column makes the test NULL, so a CASE branch using it is passed over.
  std::string test = "(";
  bool first = true;
  for (std::string_view word : words) {
    if (!first) test += " OR ";
    first = false;
    test += "contains(lower(" + std::string(column) + "), " + plat::sql_string_literal(word) + ")";
  }
  return test + ")";
}

}  // namespace

// The five exported files must be in `dir` when the script runs, and the database must not hold
// these tables yet: CREATE TABLE without OR REPLACE fails on an existing name.
std::string analytics_script(std::string_view dir) {
  const auto file = [&](std::string_view name) {
    return plat::sql_string_literal(std::string(dir) + "/" + std::string(name));
  };
  // Row groups bounded in bytes as well as rows: a row group of the engine's row count of tool calls
  // with their inputs and results takes more memory than the analytical step is given.
  const std::string parquet = " (FORMAT PARQUET, COMPRESSION ZSTD, ROW_GROUP_SIZE_BYTES 16777216);\n";
  // The table name is also the file name, which is how an enriched table lands on the exported
  // file of the same name.
  const auto copy_to = [&](std::string_view table) {
    return "COPY " + std::string(table) + " TO " + file(std::string(table) + ".parquet") + parquet;
  };
  const auto seconds_between = [](std::string_view from, std::string_view to) {
    return "EXTRACT(EPOCH FROM (" + std::string(to) + " - " + std::string(from) + "))";
  };

  std::string sql;
  // CREATE TABLE AS copies the rows into the database, so COPY can later write over the files they
  // came from; a view would still be reading the file being replaced.
  sql += "-- Base tables as the export wrote them\n";
  sql += "CREATE TABLE _conversations AS SELECT * FROM read_parquet(" + file("claude_conversations.parquet") + ");\n";
  sql += "CREATE TABLE _tool_calls AS SELECT * FROM read_parquet(" + file("claude_tool_calls.parquet") + ");\n";
  sql += "CREATE TABLE _sessions AS SELECT * FROM read_parquet(" + file("claude_sessions.parquet") + ");\n";
  sql += "CREATE TABLE _file_edits AS SELECT * FROM read_parquet(" + file("claude_file_edits.parquet") + ");\n";
  sql += "CREATE TABLE _subagents AS SELECT * FROM read_parquet(" + file("claude_subagents.parquet") + ");\n";

  sql += "\n-- Prices per token\n";
  // 15e-6 per token is 15 per million tokens. No later query reads this table; it is only written
  // out.
  sql +=
      "CREATE TABLE model_prices AS SELECT * FROM (VALUES\n"
      "    ('claude-opus-4-6', 15e-6, 75e-6),\n"
      "    ('claude-sonnet-4-6', 3e-6, 15e-6),\n"
      "    ('claude-haiku-4-5', 0.8e-6, 4e-6),\n"
      "    ('claude-sonnet-4-5', 3e-6, 15e-6),\n"
      "    ('claude-opus-4-5', 15e-6, 75e-6)\n"
      ") AS prices(model, input_cost_per_token, output_cost_per_token);\n";
  sql += copy_to("model_prices");

  sql += "\n-- Enriched base tables\n";
  sql += "CREATE TABLE claude_conversations AS SELECT *, user_id AS user_email, " + team_name_of("project_path") +
         " AS team_name, 'Personal' AS org_name FROM _conversations;\n";
  sql += "CREATE TABLE claude_tool_calls AS SELECT *, user_id AS user_email, " + team_name_of("project_path") +
         " AS team_name, 'Personal' AS org_name FROM _tool_calls;\n";
  // Messages and calls are counted per session before the joins, so 50 messages and 20 calls join
  // as one row each instead of multiplying to 1000. An exported value wins, then the computed one,
  // then 0: a NULL message_count with 12 stored messages becomes 12. `s.*` already brings the
  // three old columns, so the new ones carry a trailing underscore until the old are dropped and
  // the names are free.
  sql +=
      "CREATE TABLE claude_sessions AS\n"
      "WITH message_totals AS (\n"
      "    SELECT session_id, COUNT(*) AS messages,\n"
      "        CAST(" + seconds_between("MIN(ts)", "MAX(ts)") + " AS INTEGER) AS seconds\n"
      "    FROM _conversations GROUP BY session_id\n"
      "), tool_totals AS (\n"
      "    SELECT session_id, COUNT(*) AS calls FROM _tool_calls GROUP BY session_id\n"
      ")\n"
      "SELECT s.*, s.user_id AS user_email, " + team_name_of("s.project_path") + " AS team_name,\n"
      "    COALESCE(s.message_count, m.messages, 0) AS message_count_,\n"
      "    COALESCE(s.tool_call_count, t.calls, 0) AS tool_call_count_,\n"
      "    COALESCE(s.duration_secs, m.seconds, 0) AS duration_secs_\n"
      "FROM _sessions s\n"
      "LEFT JOIN message_totals m ON s.session_id = m.session_id\n"
      "LEFT JOIN tool_totals t ON s.session_id = t.session_id;\n"
      "ALTER TABLE claude_sessions DROP COLUMN message_count;\n"
      "ALTER TABLE claude_sessions DROP COLUMN tool_call_count;\n"
      "ALTER TABLE claude_sessions DROP COLUMN duration_secs;\n"
      "ALTER TABLE claude_sessions RENAME COLUMN message_count_ TO message_count;\n"
      "ALTER TABLE claude_sessions RENAME COLUMN tool_call_count_ TO tool_call_count;\n"
      "ALTER TABLE claude_sessions RENAME COLUMN duration_secs_ TO duration_secs;\n";
  // Nothing is added to these rows, so this table is not among those copied out below; the quality
  // query reads it.
  sql += "CREATE TABLE claude_file_edits AS SELECT * FROM _file_edits;\n";
  sql += "CREATE TABLE claude_subagents AS SELECT *, " + team_name_of("project_path") +
         " AS team_name FROM _subagents;\n";

  sql += "\n-- Users\n";
  // DISTINCT works on the whole row, so a user with sessions in projects 'app' and 'web' gets two
  // rows, one per team_name.
  sql += "CREATE TABLE user_directory AS SELECT DISTINCT user_id AS user_email, 'Personal' AS org_name, " +
         team_name_of("project_path") +
         " AS team_name, 'engineer' AS role, 'engineering' AS department, 'personal' AS cost_center\n"
         "FROM claude_sessions WHERE user_id IS NOT NULL;\n";
  sql += copy_to("user_directory");

  sql += "\n-- The enriched base tables replace the exported ones\n";
  for (std::string_view table : {"claude_conversations", "claude_tool_calls", "claude_sessions", "claude_subagents"}) {
    sql += copy_to(table);
  }

  sql += "\n-- Waits between an answer and the next message\n";
  const std::string gap = seconds_between("ts", "next_ts");
  // LEAD runs over all messages of the session before the outer WHERE filters by role, so
  // next_role belongs to the message directly after. An answer followed by another assistant
  // message gives no row, nor does a session's last message, whose next_ts is NULL. Upper bounds
  // are exclusive: 45 seconds is 'think', exactly 300 is 'break'. The classes compare the
  // difference before its cast to INTEGER, so 9.6 seconds is 'auto' while gap_secs shows 10.
  sql +=
      "CREATE TABLE v_session_gaps AS\n"
      "WITH ordered AS (\n"
      "    SELECT c.session_id, c.ts, c.role, s.user_id, s.team_name,\n"
      "        LEAD(c.ts) OVER (PARTITION BY c.session_id ORDER BY c.ts) AS next_ts,\n"
      "        LEAD(c.role) OVER (PARTITION BY c.session_id ORDER BY c.ts) AS next_role\n"
      "    FROM claude_conversations c LEFT JOIN claude_sessions s ON c.session_id = s.session_id\n"
      ")\n"
      "SELECT session_id, ts AS start_ts, next_ts AS end_ts,\n"
      "    CAST(" + gap + " AS INTEGER) AS gap_secs,\n"
      "    CASE\n"
      "        WHEN " + gap + " < 10 THEN 'auto'\n"
      "        WHEN " + gap + " < 300 THEN 'think'\n"
      "        WHEN " + gap + " < 14400 THEN 'break'\n"
      "        WHEN " + gap + " < 86400 THEN 'day_break'\n"
      "        ELSE 'extended'\n"
      "    END AS gap_type,\n"
      "    user_id, team_name\n"
      "FROM ordered\n"
      "WHERE role = 'assistant' AND next_role IN ('human', 'user') AND next_ts IS NOT NULL;\n";

  // The first matching WHEN wins, so narrow tests must stay above wide ones: an Edit of
  // 'src/api_test.cpp' is 'testing' only because that branch precedes the plain Edit one, and 'npm
  // test && git push' is 'testing', not 'commit'.
  sql += "\n-- Runs of tool calls of one phase\n";
  // Consecutive calls of one phase share an `island`: for research, research, design, research the
  // session-wide numbers 1, 2, 3, 4 less the per-phase numbers 1, 2, 1, 3 give 0, 0, 2, 1, so
  // three runs. Different phases can share a number, hence phase_name in the GROUP BY. rowid
  // breaks ties in ts, as both numberings must follow the same order.
  sql +=
      "CREATE TABLE v_session_tool_phases AS\n"
      "WITH classified AS (\n"
      "    SELECT session_id, ts, rowid AS seq, tool_input_path, tool_result_is_error, user_id, team_name,\n"
      "        CASE\n"
      "            WHEN tool_name IN ('Grep', 'Glob', 'WebSearch', 'WebFetch') THEN 'research'\n"
      "            WHEN tool_name = 'Read' THEN 'research'\n"
      "            WHEN tool_name IN ('EnterPlanMode', 'ExitPlanMode', 'Agent', 'Skill') THEN 'design'\n"
      "            WHEN tool_name = 'AskUserQuestion' THEN 'requirements'\n"
      "            WHEN tool_name IN ('Edit', 'Write') AND " + contains_any("tool_input_path", {"test", "spec"}) +
      " THEN 'testing'\n"
      "            WHEN tool_name IN ('Edit', 'Write') THEN 'implementation'\n"
      "            WHEN tool_name = 'Bash' AND " +
      contains_any("tool_input_command", {"test", "vitest", "pytest", "cargo test"}) + " THEN 'testing'\n"
      "            WHEN tool_name = 'Bash' AND " +
      contains_any("tool_input_command", {"git commit", "git push", "git add"}) + " THEN 'commit'\n"
      "            WHEN tool_name = 'Bash' AND " +
      contains_any("tool_input_command", {"build", "tsc", "lint", "check"}) + " THEN 'verification'\n"
      "            WHEN tool_name = 'Bash' THEN 'implementation'\n"
      "            ELSE 'research'\n"
      "        END AS phase_name\n"
      "    FROM claude_tool_calls\n"
      "), islands AS (\n"
      "    SELECT *,\n"
      "        ROW_NUMBER() OVER (PARTITION BY session_id ORDER BY ts, seq)\n"
      "          - ROW_NUMBER() OVER (PARTITION BY session_id, phase_name ORDER BY ts, seq) AS island\n"
      "    FROM classified\n"
      ")\n"
      "SELECT session_id, phase_name,\n"
      "    DENSE_RANK() OVER (PARTITION BY session_id ORDER BY MIN(ts)) AS phase_order,\n"
      "    MIN(ts) AS start_ts, MAX(ts) AS end_ts,\n"
      "    CAST(" + seconds_between("MIN(ts)", "MAX(ts)") + " AS INTEGER) AS duration_secs,\n"
      "    COUNT(*) AS tool_count,\n"
      "    COUNT(*) FILTER (WHERE tool_result_is_error) AS error_count,\n"
      "    COUNT(DISTINCT tool_input_path) AS files_touched,\n"
      "    user_id, team_name\n"
      "FROM islands\n"
      "GROUP BY session_id, phase_name, island, user_id, team_name;\n";

  sql += "\n-- One quality row per session\n";
  // The phase becomes both a text literal and part of a column name, so it must be a plain word
  // spelled as in the CASE above.
  const auto has_phase = [](std::string_view phase) {
    return "BOOL_OR(phase_name = '" + std::string(phase) + "') AS has_" + std::string(phase);
  };
  // Each CTE has at most one row per session, so the LEFT JOINs add no rows and keep sessions
  // without calls, edits or gaps. Without tool calls the has_ columns are NULL, which the score
  // reads as false; NULLIF makes a ratio NULL rather than dividing by zero. The score's weights
  // add up to 1: design, implementation and testing give 0.30 + 0.30 + 0.20 * 3/6 + 0.20 = 0.90.
  // The CASE above knows seven phases, so LEAST caps that share at 1.
  sql +=
      "CREATE TABLE v_session_quality AS\n"
      "WITH phases AS (\n"
      "    SELECT session_id, COUNT(DISTINCT phase_name) AS phases_completed,\n"
      "        " + has_phase("research") + ", " + has_phase("design") + ",\n"
      "        " + has_phase("implementation") + ", " + has_phase("testing") + ",\n"
      "        " + has_phase("verification") + ", " + has_phase("commit") + ",\n"
      "        CAST(SUM(error_count) AS DOUBLE) / NULLIF(SUM(tool_count), 0) AS error_rate\n"
      "    FROM v_session_tool_phases GROUP BY session_id\n"
      "), files AS (\n"
      "    SELECT session_id, COUNT(*) AS files_modified, SUM(lines_added) AS lines_added,\n"
      "        COUNT(*) FILTER (WHERE " + contains_any("file_path", {"test", "spec"}) + ") AS test_files\n"
      "    FROM claude_file_edits GROUP BY session_id\n"
      "), gaps AS (\n"
      "    SELECT session_id,\n"
      "        SUM(gap_secs) FILTER (WHERE gap_type IN ('think', 'break')) AS human_wait_secs,\n"
      "        COUNT(*) FILTER (WHERE gap_type = 'think') AS think_gaps,\n"
      "        COUNT(*) FILTER (WHERE gap_type = 'break') AS break_gaps,\n"
      "        COUNT(*) FILTER (WHERE gap_type = 'day_break') AS day_breaks,\n"
      "        AVG(gap_secs) FILTER (WHERE gap_type = 'think') AS avg_think_secs,\n"
      "        MAX(gap_secs) AS longest_gap_secs\n"
      "    FROM v_session_gaps GROUP BY session_id\n"
      "), agents AS (\n"
      "    SELECT parent_session_id, COUNT(*) AS subagents FROM claude_subagents GROUP BY parent_session_id\n"
      ")\n"
      "SELECT s.session_id, s.user_id AS user_email, s.user_id, s.team_name, s.duration_secs, s.message_count,\n"
      "    s.tool_call_count, s.total_cost_usd,\n"
      "    COALESCE(p.phases_completed, 0) AS phases_completed,\n"
      "    p.has_research, p.has_design, p.has_implementation, p.has_testing, p.has_verification, p.has_commit,\n"
      "    CAST(COALESCE(f.test_files, 0) AS DOUBLE) / NULLIF(f.files_modified, 0) AS test_file_ratio,\n"
      "    COALESCE(p.error_rate, 0) AS error_rate,\n"
      "    COALESCE(f.files_modified, 0) AS files_modified,\n"
      "    COALESCE(f.lines_added, 0) AS lines_added,\n"
      "    COALESCE(a.subagents, 0) > 0 AS used_subagents,\n"
      "    CAST(COALESCE(g.human_wait_secs, 0) AS DOUBLE) / NULLIF(s.duration_secs, 0) AS human_wait_ratio,\n"
      "    COALESCE(g.avg_think_secs, 0) AS avg_think_secs,\n"
      "    COALESCE(g.think_gaps, 0) AS think_gaps,\n"
      "    COALESCE(g.break_gaps, 0) AS break_gaps,\n"
      "    COALESCE(g.day_breaks, 0) AS day_breaks,\n"
      "    COALESCE(g.longest_gap_secs, 0) AS longest_gap_secs,\n"
      "    0.30 * CAST(COALESCE(p.has_design, false) AS INTEGER)\n"
      "      + 0.30 * CAST(COALESCE(p.has_testing, false) AS INTEGER)\n"
      "      + 0.20 * LEAST(CAST(COALESCE(p.phases_completed, 0) AS DOUBLE) / 6.0, 1.0)\n"
      "      + 0.20 * CASE WHEN COALESCE(f.test_files, 0) > 0 OR COALESCE(p.has_testing, false) THEN 1 ELSE 0 END\n"
      "      AS systematic_score\n"
      "FROM claude_sessions s\n"
      "LEFT JOIN phases p ON s.session_id = p.session_id\n"
      "LEFT JOIN files f ON s.session_id = f.session_id\n"
      "LEFT JOIN gaps g ON s.session_id = g.session_id\n"
      "LEFT JOIN agents a ON s.session_id = a.parent_session_id\n"
      "WHERE s.event_type IN ('end', 'start') AND COALESCE(s.duration_secs, 0) >= 0;\n";

  sql += "\n-- Analytical tables\n";
  // Copied last, once all three exist; each name here must match a table created above.
  for (std::string_view table : {"v_session_gaps", "v_session_tool_phases", "v_session_quality"}) {
    sql += copy_to(table);
  }
  return sql;
}

}  // namespace tw
