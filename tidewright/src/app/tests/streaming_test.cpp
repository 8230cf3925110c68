// tidewright streaming to a real Flight server (the Node peer): backfill, watch, interrupt, restart,
// and the export writing the same rows as the backfill streams.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/text/sql_literal.hpp"
#include "tidewright/src/app/tests/background_program.hpp"
#include "tidewright/src/config/backfill_state.hpp"
#include "tidewright/src/ingestion/flight/tests/flight_test_server.hpp"
#include "tidewright/src/ingestion/parquet/tests/duckdb_reader.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using tw::testing::FlightTestServer;

namespace {

// Each test gets its own copy of the fixture home and its own server, so saved offsets and
// received calls never carry over from one test to another.
class Streaming : public ::testing::Test {
 protected:
  plat::testing::TempDir home;
  FlightTestServer server;

  void SetUp() override {
    fs::copy(TW_FIXTURE_HOME, home.path(), fs::copy_options::recursive);
    fs::create_directories(home / ".tidewright");
    ASSERT_TRUE(plat::write_file(home / ".tidewright/config.toml",
                                 "[server]\nvesperline_url = \"" + server.url() + "\"\n[collector]\nhooks_port = 0\n"));
    // One token is keyed by the underscore form of its topic and one by the dotted form; the first
    // test expects both to reach their streams. Other topics have no token.
    json creds = {{"server_url", "https://localhost"}, {"pgwire_host", "localhost"}, {"pgwire_port", 5432},
                  {"flight_url", server.url()}, {"auth_token", ""},
                  {"ca_cert_path", (tw::testing::test_certificates() / "ca.crt").string()}, {"catalog_name", nullptr},
                  {"topic_tokens", {{"claude_conversations", "tok-conv"}, {"claude.prompts", "tok-prompts"}}}};
    ASSERT_TRUE(plat::write_file(home / ".tidewright/credentials.json", creds.dump()));
  }

  // Runs the program to its end and returns its exit status. Output and error text are joined in
  // last_output, which the next run overwrites.
  int run(const std::vector<std::string>& args) {
    auto bg = Background::start(home.path(), args);
    const int status = bg.wait();
    last_output = bg.out() + plat::read_file(bg.err_file).value_or("");
    return status;
  }

  // Rows received per table, over every call so far.
  std::map<std::string, std::int64_t> rows() {
    std::map<std::string, std::int64_t> out;
    for (const auto& call : server.calls()) {
      // The last path element names the table. A table may arrive over several calls, so counts
      // are added up; calls without a path are skipped.
      if (call["path"].is_array() && !call["path"].empty()) out[call["path"].back()] += call["row_count"].get<std::int64_t>();
    }
    return out;
  }
  std::int64_t total_rows() {
    std::int64_t n = 0;
    for (const auto& [t, r] : rows()) n += r;
    return n;
  }
  fs::path transcript() const { return home / ".claude/projects/-work-app/s1.jsonl"; }

  std::string last_output;
};

// One table's rows as the engine reads them, from an exported Parquet file or from the rows the
// Flight peer decoded: each cell as canonical text (timestamps as microseconds since the epoch),
// so that both sides compare cell by cell.
class TableComparison {
 public:
  // Builds two text views, exported and streamed, with the same columns in the same order. The
  // Parquet file's own schema drives both, so the JSON rows are read as the types the export
  // chose.
  TableComparison(tw::testing::DuckdbReader& db, const fs::path& parquet, const fs::path& streamed_rows) : db_(db) {
    const std::string file = plat::sql_string_literal(parquet.string());
    columns_ = db_.rows("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM read_parquet(" + file + "))");
    std::string exported, streamed;
    for (const auto& column : columns_) {
      const std::string name = "\"" + column[0] + "\"";
      const std::string field = "json->>'" + column[0] + "'";
      // Only timestamps differ in form: the Parquet side is turned into microseconds, while the
      // JSON side already holds that number. Other JSON fields are cast to the column type and
      // back to text, so that a number or boolean is spelled the same way on both sides.
      const bool timestamp = column[1] == "TIMESTAMP";
      exported += (exported.empty() ? "" : ", ") +
                  (timestamp ? "CAST(epoch_us(" + name + ") AS VARCHAR)" : "CAST(" + name + " AS VARCHAR)") +
                  " AS " + name;
      streamed += (streamed.empty() ? "" : ", ") +
                  (timestamp ? field : "CAST(CAST(" + field + " AS " + column[1] + ") AS VARCHAR)") + " AS " + name;
    }
    // The view names are fixed and replaced each time, so with one reader only the newest
    // comparison may be queried.
    db_.rows("CREATE OR REPLACE TEMP VIEW exported AS SELECT " + exported + " FROM read_parquet(" + file + ")");
    db_.rows("CREATE OR REPLACE TEMP VIEW streamed AS SELECT " + streamed + " FROM read_ndjson_objects(" +
             plat::sql_string_literal(streamed_rows.string()) + ")");
  }

  // Per side: the row count, then the sum of every token column.
  std::vector<std::string> totals(const std::string& side) {
    std::string sql = "SELECT count(*)";
    for (const auto& column : columns_) {
      // The views hold text, so token columns are cast back to integers before they are summed.
      if (column[0].find("tokens") != std::string::npos) sql += ", sum(CAST(\"" + column[0] + "\" AS BIGINT))";
    }
    return db_.rows(sql + " FROM " + side).at(0);
  }
  // Per side: one fingerprint of every cell of each row, sorted.
  std::vector<std::vector<std::string>> fingerprints(const std::string& side) {
    std::string cells;
    for (const auto& column : columns_) {
      cells += (cells.empty() ? "" : ", ") + std::string("coalesce(\"") + column[0] + "\", chr(0))";
    }
    // Sorting by hash makes row order irrelevant, while duplicate rows still count because each
    // keeps its own entry.
    return db_.rows("SELECT md5(concat_ws(chr(31), " + cells + ")) AS f FROM " + side + " ORDER BY f");
  }
  std::size_t column_count() const { return columns_.size(); }

 private:
  // Held by reference: the reader must outlive the comparison, since the views live in its
  // session.
  tw::testing::DuckdbReader& db_;
  std::vector<std::vector<std::string>> columns_;
};

// Returns the line without its newline, so that a test can write it in pieces and decide when it
// is complete.
std::string user_line(const std::string& uuid) {
  return R"({"type":"user","uuid":")" + uuid +
         R"(","sessionId":"s1","timestamp":"2024-05-01T11:00:00.000Z","message":{"role":"user","content":"more"}})";
}

}  // namespace

TEST_F(Streaming, BackfillSendsEverythingOnceAndForceSendsItAgain) {
  ASSERT_EQ(run({"backfill"}), 0) << last_output;
  const auto first = rows();
  EXPECT_GT(first.at("claude_conversations"), 0);
  EXPECT_GT(first.at("claude_prompts"), 0);
  EXPECT_GT(first.at("claude_tool_calls"), 0);
  for (const auto& call : server.calls()) {
    if (call["path"] == json::array({"claude_conversations"})) {
      EXPECT_EQ(call["authorization"], json::array({"Bearer tok-conv"}));
    }
    if (call["path"] == json::array({"claude_prompts"})) EXPECT_EQ(call["authorization"], json::array({"Bearer tok-prompts"}));
    // A topic without a token is sent with no authorization header at all, not with an empty one.
    if (call["path"] == json::array({"claude_costs"})) EXPECT_EQ(call["authorization"], json::array());
  }
  const std::int64_t total = total_rows();

  // Clears the recorded calls, so the count after it covers the second run alone: with no new
  // lines in the home, that run must send nothing.
  server.command({{"cmd", "reset"}});
  ASSERT_EQ(run({"backfill"}), 0) << last_output;
  EXPECT_EQ(total_rows(), 0);

  ASSERT_EQ(run({"backfill", "--force"}), 0) << last_output;
  EXPECT_EQ(total_rows(), total);
}

TEST_F(Streaming, WatchStreamsNewLinesSavesOnInterruptAndResumes) {
  // Consumes the fixture's existing lines first, so whatever the watch sends later can only come
  // from lines added by this test.
  ASSERT_EQ(run({"backfill"}), 0) << last_output;
  server.command({{"cmd", "reset"}});

  auto watch = Background::start(home.path(), {"watch"});
  // Appending starts only after the watch reports that it is running, so the line arrives as a
  // live change.
  ASSERT_TRUE(watch.wait_for_output("for JSONL changes")) << watch.out();
  const std::string line = user_line("live-1");
  {
    std::ofstream out(transcript(), std::ios::app);
    // Writes the first 40 characters with no newline and then pauses, so the watch can see a
    // half-written line. It must wait for the rest: the whole line has to arrive as exactly one
    // row.
    out << line.substr(0, 40) << std::flush;
  }
  ::usleep(700000);
  {
    std::ofstream out(transcript(), std::ios::app);
    out << line.substr(40) << "\n";
  }
  // Interrupts only once the row has reached the server, so the checks below do not depend on
  // timing.
  server.wait_for([](const json& calls) {
    for (const auto& c : calls) {
      if (c["path"] == json::array({"claude_conversations"}) && c["row_count"].get<int>() >= 1) return true;
    }
    return false;
  });
  ::kill(watch.pid, SIGINT);
  EXPECT_EQ(watch.wait(), 0) << watch.out();
  EXPECT_NE(watch.out().find("Consumer: shutdown complete"), std::string::npos);
  EXPECT_EQ(rows()["claude_conversations"], 1);

  auto state = tw::BackfillState::load(home / ".tidewright/state.json");
  ASSERT_TRUE(state);
  // The saved offset must equal the file size, which means that the completed line and its newline
  // were both counted as read.
  EXPECT_EQ(state->file_offset("claude.conversations", transcript().string()), fs::file_size(transcript()));

  // A restart resumes where the last one stopped: only the new line is sent.
  server.command({{"cmd", "reset"}});
  auto again = Background::start(home.path(), {"watch"});
  ASSERT_TRUE(again.wait_for_output("for JSONL changes"));
  {
    std::ofstream out(transcript(), std::ios::app);
    out << user_line("live-2") << "\n";
  }
  // Any call ends this wait; the half second after it leaves time for wrongly repeated rows to
  // arrive before they are counted.
  server.wait_for([](const json& calls) { return !calls.empty(); });
  ::usleep(500000);
  ::kill(again.pid, SIGINT);
  EXPECT_EQ(again.wait(), 0);
  EXPECT_EQ(rows()["claude_conversations"], 1);

  // A second agent is refused while one runs.
  auto first = Background::start(home.path(), {"watch"});
  // The startup message shows that the first process is up, so the backfill below meets a lock
  // that is already held.
  ASSERT_TRUE(first.wait_for_output("for JSONL changes"));
  EXPECT_EQ(run({"backfill"}), 1);
  EXPECT_NE(last_output.find("Another tidewright process is running (state lock held)."), std::string::npos)
      << last_output;
  ::kill(first.pid, SIGINT);
  EXPECT_EQ(first.wait(), 0);
}

// A home with Claude Code transcripts (and a subagent's), debug logs, Codex sessions and Codex
// prompts: several sources fill the same tables (Codex sessions the conversations, Codex prompts the
// prompts), and every row of each reaches the exported files exactly as the backfill streams it.
TEST_F(Streaming, ExportWritesEveryRowTheBackfillStreamsFromEverySource) {
  // The export runs first. Were it to move the saved offsets, the backfill after it would have
  // nothing left to stream and the size check below would fail.
  ASSERT_EQ(run({"export", "--output", (home / "out").string(), "--skip-analytics"}), 0) << last_output;
  ASSERT_EQ(run({"backfill"}), 0) << last_output;

  std::map<std::string, std::vector<json>> streamed;
  for (const auto& call : server.calls()) {
    for (const auto& row : call["rows"]) streamed[call["path"].back().get<std::string>()].push_back(row);
  }
  // Indexing the map adds a missing table as an empty entry, but this assertion then ends the test
  // before the table sets are compared.
  ASSERT_GT(streamed["claude_conversations"].size(), 0u);
  std::set<std::string> sources;
  for (const auto& row : streamed["claude_conversations"]) sources.insert(row.value("agent_source", ""));
  EXPECT_GE(sources.size(), 2u) << "the fixture's conversations come from both assistants";

  std::set<std::string> exported_tables;
  for (const auto& entry : fs::directory_iterator(home / "out")) {
    if (entry.path().extension() == ".parquet") exported_tables.insert(entry.path().stem().string());
  }
  std::set<std::string> streamed_tables;
  for (const auto& [table, rows] : streamed) streamed_tables.insert(table);
  // Equality works both ways: a table that was only exported fails here, and so does one that was
  // only streamed.
  EXPECT_EQ(exported_tables, streamed_tables);

  tw::testing::DuckdbReader db;
  for (const auto& [table, rows] : streamed) {
    SCOPED_TRACE(table);
    const fs::path rows_file = home / (table + ".streamed.jsonl");
    std::string lines;
    // One JSON object per line, the form read_ndjson_objects takes.
    for (const auto& row : rows) lines += row.dump() + "\n";
    ASSERT_TRUE(plat::write_file(rows_file, lines));
    TableComparison compare(db, home / "out" / (table + ".parquet"), rows_file);
    ASSERT_GT(compare.column_count(), 0u);
    // Totals come first because their numbers show what kind of difference there is; fingerprints
    // show only that some cell differs.
    EXPECT_EQ(compare.totals("exported"), compare.totals("streamed"));
    EXPECT_EQ(compare.fingerprints("exported"), compare.fingerprints("streamed"));
  }
}
