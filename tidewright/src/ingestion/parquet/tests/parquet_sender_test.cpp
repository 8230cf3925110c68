/*
 * Runs the sink against real files in a temporary directory and checks what it leaves there. The
 * helpers build small batches and drive the coroutines to completion on a short-lived io_context,
 * so each send has ended before the next begins. After `finish`, a separate DuckDB instance reads
 * the files back, while directory listings show whether temporary names remain. Log checks need a
 * LogCapture in place before the call that logs, because it swaps the default logger only while in
 * scope.
 */
#include "duckdb.hpp"
#include "duckdb/common/types/blob.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <set>

#include "platform/arrow/ipc_message.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/text/sql_literal.hpp"
#include "tidewright/src/ingestion/parquet/parquet_sender.hpp"
#include "tidewright/src/ingestion/parquet/tests/duckdb_reader.hpp"
#include "tidewright/src/ingestion/parquet/tests/log_capture.hpp"
#include "tidewright/src/tables/session_tables.hpp"

namespace fs = std::filesystem;
using plat::arrow::RecordBatchPtr;
using tw::ParquetSender;
using tw::testing::DuckdbReader;
using tw::testing::LogCapture;

namespace {

// Takes the columns whose values the tests vary or compare and fixes the rest; an empty `duration`
// or `cost` ends up as a null in the file.
tw::SessionRow session(std::string id, std::string event, std::int64_t seconds, std::uint32_t nanos,
                       tw::OptInt duration, tw::OptFloat cost) {
  tw::SessionRow row;
  row.session_id = std::move(id);
  row.event_type = std::move(event);
  row.ts = {seconds, nanos};
  row.duration_secs = duration;
  row.total_cost_usd = cost;
  row.project_path = "/home/dev/projects/tidewright";
  row.user_id = "dev";
  row.agent_source = "claude_code";
  return row;
}

RecordBatchPtr sessions(std::vector<tw::SessionRow> rows) { return *tw::build_sessions_batch(rows); }

// The two rows leave different optional columns unset: the first has no command, the second no
// path and no error flag. Reading them back therefore covers nulls beside values, as well as
// non-ASCII text and both kinds of quotes.
RecordBatchPtr tool_calls() {
  std::vector<tw::ToolCallRow> rows(2);
  rows[0].session_id = "s1";
  rows[0].tool_use_id = "t1";
  rows[0].tool_name = "Read";
  rows[0].tool_input_path = "/src/caf\u00e9 \u2603.txt";
  rows[0].tool_result_is_error = true;
  rows[0].ts = {1'700'000'000, 0};
  rows[1].session_id = "s1";
  rows[1].tool_use_id = "t2";
  rows[1].tool_name = "Bash";
  rows[1].tool_input_command = "it's \"quoted\"";
  rows[1].ts = {1'700'000'001, 0};
  return *tw::build_tool_calls_batch(rows);
}

// One row whose `model` names the batch it came from. Its schema is not that of the sessions
// table, which the test for mismatched schemas relies on.
RecordBatchPtr costs(std::string model) {
  std::vector<tw::CostRow> rows(1);
  rows[0].date_str = "2025-01-02";
  rows[0].model = std::move(model);
  rows[0].input_tokens = 10;
  rows[0].total_cost_usd = 0.25;
  return *tw::build_costs_batch(rows);
}

// The coroutine captures the parameters by reference. That holds because `io.run()` returns only
// once the coroutine has ended, while this frame is still alive.
void send(ParquetSender& sink, std::string topic, RecordBatchPtr batch) {
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const plat::Status sent = co_await sink.send_batch(std::move(topic), std::move(batch));
        EXPECT_TRUE(sent);
      },
      asio::detached);
  io.run();
}

void close(ParquetSender& sink) {
  asio::io_context io;
  asio::co_spawn(io, sink.close(), asio::detached);
  io.run();
}

// Sends the batch and closes the sink, as the backfill closes it after every source topic.
void send_and_close(ParquetSender& sink, std::string topic, RecordBatchPtr batch) {
  send(sink, std::move(topic), std::move(batch));
  close(sink);
}

// A set, because directory iteration has no fixed order; comparing it whole also catches leftover
// files that a test did not expect.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The path as a quoted SQL literal. DuckDB reads a file named by a string after FROM, and the
// escaping keeps a quote in the path from ending the literal.
std::string file(const fs::path& path) { return plat::sql_string_literal(path.string()); }

using Rows = std::vector<std::vector<std::string>>;

}  // namespace

TEST(ParquetSender, WritesOneFilePerTableWithEveryBatchInArrivalOrder) {
  plat::testing::TempDir tmp;
  // The parent "nested" does not exist yet, so creating the directory has to make both levels.
  const fs::path dir = tmp / "nested/out";
  auto sink = tw::create_output_dir(dir);
  ASSERT_TRUE(sink) << sink.error().chain();

  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // ParquetSender has no `preflight` of its own, so this checks the inherited one: it
        // accepts a topic whether or not a table is known for it.
        const plat::Status known = co_await (*sink)->preflight("claude.sessions");
        const plat::Status unknown = co_await (*sink)->preflight("no.such.topic");
        EXPECT_TRUE(known);
        EXPECT_TRUE(unknown);
      },
      asio::detached);
  io.run();

  // Closing between the batches, as the backfill does after every source, finishes no file.
  send_and_close(**sink, "claude.sessions",
                 sessions({session("s2", "start", 1'700'000'000, 123'456'789, std::nullopt, std::nullopt),
                           session("s1", "end", 1'700'000'100, 0, 100, 1.5)}));
  send_and_close(**sink, "claude.tool_calls", tool_calls());
  // Goes back to the sessions table after another table's batch and must reach the same open file.
  // Its row has the lowest id and the earliest time, so finding it last in the file shows that
  // nothing was sorted.
  send_and_close(**sink, "claude.sessions", sessions({session("s0", "end", 0, 1000, -5, 0.0)}));
  EXPECT_EQ(entries(dir), (std::set<std::string>{"claude_sessions.parquet.tmp", "claude_tool_calls.parquet.tmp"}))
      << "only temporary files before the end";

  LogCapture log;
  (*sink)->finish();
  EXPECT_EQ(entries(dir), (std::set<std::string>{"claude_sessions.parquet", "claude_tool_calls.parquet"}));
  EXPECT_TRUE((*sink)->failed_tables().empty());
  const fs::path sessions_file = dir / "claude_sessions.parquet";
  // The count covers both sessions batches: 2 rows from the first and 1 from the second.
  EXPECT_NE(log.text().find("info claude_sessions: 3 rows \u2192 " + sessions_file.string() + "\n"), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("info claude_tool_calls: 2 rows \u2192 "), std::string::npos) << log.text();

  DuckdbReader db;
  // There is no ORDER BY, so the rows are compared in file order. Timestamps keep microseconds:
  // 123,456,789 ns reads back as .123456, and 1000 ns after the epoch as .000001.
  EXPECT_EQ(db.rows("SELECT session_id, event_type, ts, duration_secs, total_cost_usd, project_path FROM " +
                    file(sessions_file)),
            (Rows{{"s2", "start", "2023-11-14 22:13:20.123456", "NULL", "NULL", "/home/dev/projects/tidewright"},
                  {"s1", "end", "2023-11-14 22:15:00", "100", "1.5", "/home/dev/projects/tidewright"},
                  {"s0", "end", "1970-01-01 00:00:00.000001", "-5", "0.0", "/home/dev/projects/tidewright"}}));
  const fs::path tools_file = dir / "claude_tool_calls.parquet";
  EXPECT_EQ(db.rows("SELECT tool_use_id, tool_input_path, tool_input_command, tool_result_is_error FROM " +
                    file(tools_file)),
            (Rows{{"t1", "/src/caf\u00e9 \u2603.txt", "NULL", "true"}, {"t2", "NULL", "it's \"quoted\"", "NULL"}}));

  // The columns keep the table's types, every column chunk is ZSTD, and the Arrow schema travels
  // in the key-value metadata.
  EXPECT_EQ(db.rows("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM " + file(sessions_file) +
                    ") WHERE column_name IN ('ts', 'pid', 'total_cost_usd', 'session_id')"),
            (Rows{{"session_id", "VARCHAR"}, {"ts", "TIMESTAMP"}, {"pid", "BIGINT"}, {"total_cost_usd", "DOUBLE"}}));
  EXPECT_EQ(db.value("SELECT typeof(tool_result_is_error) FROM " + file(tools_file) + " LIMIT 1"), "BOOLEAN");
  for (const auto& path : {sessions_file, tools_file}) {
    // DISTINCT runs over all column chunks, so a single row means that no chunk uses another
    // codec.
    EXPECT_EQ(db.rows("SELECT DISTINCT compression FROM parquet_metadata(" + file(path) + ")"), (Rows{{"ZSTD"}}));
  }
  const auto kv = db.rows("SELECT decode(key), decode(value) FROM parquet_kv_metadata(" + file(sessions_file) + ")");
  ASSERT_EQ(kv.size(), 1u);
  EXPECT_EQ(kv[0][0], "ARROW:schema");
  // The stored value is base64 text around one Arrow IPC message: four 0xFF bytes, a 4-byte
  // length, then the schema metadata.
  const std::string ipc = duckdb::Blob::FromBase64(duckdb::string_t(kv[0][1]));
  ASSERT_GT(ipc.size(), 8u);
  EXPECT_EQ(ipc.substr(0, 4), std::string(4, '\xff'));
  std::int32_t length = 0;
  // Copied rather than read through a cast pointer, since the bytes in the string need not be
  // aligned for an int32.
  std::memcpy(&length, ipc.data() + 4, 4);
  // The 8 bytes are the marker and the length field. Equality means the metadata fills the rest of
  // the value, with no body or stray bytes after it.
  ASSERT_EQ(static_cast<std::size_t>(length) + 8, ipc.size());
  const auto* metadata = reinterpret_cast<const std::uint8_t*>(ipc.data()) + 8;
  auto schema = plat::arrow::decode_schema_message({metadata, static_cast<std::size_t>(length)});
  ASSERT_TRUE(schema) << schema.error().chain();
  EXPECT_TRUE((*schema)->equals(*tw::sessions_schema()));
}

TEST(ParquetSender, ReplacesAnOlderFileAndWritesOnlyWhatArrivedSinceTheLastFinish) {
  plat::testing::TempDir tmp;
  auto sink = tw::create_output_dir(tmp.path());
  ASSERT_TRUE(sink);
  const fs::path costs_file = tmp / "claude_costs.parquet";
  // Content that no Parquet reader accepts, so the later query can succeed only if the file was
  // really replaced.
  std::ofstream(costs_file) << "an older file that is not Parquet at all";

  send_and_close(**sink, "claude.costs", costs("first"));
  DuckdbReader db;
  // Read as plain text because it is not Parquet yet; the new rows are still under the temporary
  // name.
  EXPECT_EQ(db.value("SELECT count(*) FROM read_text(" + file(costs_file) + ") WHERE content LIKE 'an older%'"), "1")
      << "the older file stays until the end";
  (*sink)->finish();
  EXPECT_EQ(db.rows("SELECT model, input_tokens FROM " + file(costs_file)), (Rows{{"first", "10"}}));

  {
    LogCapture log;
    (*sink)->finish();  // nothing sent since: nothing written, nothing logged
    EXPECT_EQ(log.text(), "");
  }
  // The empty round must not have touched the file of the round before.
  EXPECT_EQ(db.rows("SELECT model FROM " + file(costs_file)), (Rows{{"first"}}));

  // The previous `finish` emptied the sink's map, so this batch starts a new file. Only "second"
  // may be in it: a round replaces the older rows and does not append to them.
  send(**sink, "claude.costs", costs("second"));
  (*sink)->finish();
  EXPECT_EQ(db.rows("SELECT model FROM " + file(costs_file)), (Rows{{"second"}}));
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"claude_costs.parquet"}));
}

TEST(ParquetSender, AnExportThatStopsEarlyLeavesTheEarlierFilesAsTheyWere) {
  plat::testing::TempDir tmp;
  const fs::path costs_file = tmp / "claude_costs.parquet";
  std::ofstream(costs_file) << "an earlier export";
  {
    // The inner scope destroys the sink without `finish`. Its destructor drops both writers, and
    // each stops its copy thread and removes its temporary file before the directory is checked.
    auto sink = tw::create_output_dir(tmp.path());
    ASSERT_TRUE(sink);
    send_and_close(**sink, "claude.costs", costs("never finished"));
    send(**sink, "claude.sessions", sessions({session("s1", "end", 10, 0, 1, 1.0)}));
  }
  // Neither a temporary file nor a sessions file may remain, though both tables had received
  // batches.
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"claude_costs.parquet"}));
  EXPECT_EQ(plat::read_file(costs_file).value_or(""), "an earlier export");
}

TEST(ParquetSender, WritesRowGroupsAsBatchesArriveAndLetsTheBatchesGo) {
  plat::testing::TempDir tmp;
  auto sink = tw::create_output_dir(tmp.path());
  ASSERT_TRUE(sink);
  // Each batch more rows than a row group holds: the file grows while the batches come.
  constexpr int kBatches = 6, kRows = 130'000;
  // A weak pointer watches the first batch without keeping it alive, so it expires once the sink
  // and the engine have let go.
  std::weak_ptr<const plat::arrow::RecordBatch> first;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<tw::CostRow> rows(kRows);
    for (int r = 0; r < kRows; ++r) {
      // Numbers run on across batches, from 0 to 779,999, so every model is distinct.
      rows[r].model = std::to_string(b * kRows + r);
      rows[r].input_tokens = r;
    }
    RecordBatchPtr batch = *tw::build_costs_batch(rows);
    // Has to be taken before the move below, which leaves `batch` empty.
    if (b == 0) first = batch;
    send(**sink, "claude.costs", std::move(batch));
  }
  // Checked before `finish`, so the release comes from the running copy. At most two batches wait
  // for it, so the first of six has long been taken.
  EXPECT_TRUE(first.expired()) << "a batch written into the file is no longer held";
  EXPECT_GT(fs::file_size(tmp / "claude_costs.parquet.tmp"), 0u) << "row groups are written before the end";
  (*sink)->finish();
  DuckdbReader db;
  EXPECT_EQ(db.value("SELECT count(*) FROM " + file(tmp / "claude_costs.parquet")),
            std::to_string(kBatches * kRows));
}

TEST(ParquetSender, ATableThatCannotBeWrittenIsReportedAndTheOthersAreStillWritten) {
  plat::testing::TempDir tmp;
  auto sink = tw::create_output_dir(tmp.path());
  ASSERT_TRUE(sink);
  // A non-empty directory where the sessions file should go.
  const fs::path blocked = tmp / "claude_sessions.parquet";
  // The temporary file has a different name, so the copy itself succeeds. The failure comes at the
  // last step, when a file cannot be renamed over a directory.
  fs::create_directories(blocked / "inside");

  send(**sink, "claude.sessions", sessions({session("s1", "end", 10, 0, 1, 1.0)}));
  send(**sink, "claude.costs", costs("m"));
  LogCapture log;
  (*sink)->finish();
  EXPECT_NE(log.text().find("error Failed to create " + blocked.string() + ": "), std::string::npos) << log.text();
  EXPECT_EQ((*sink)->failed_tables(), std::vector<std::string>{"claude_sessions"});
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  // The sessions entry here is the blocking directory itself, not a file that was written.
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"claude_costs.parquet", "claude_sessions.parquet"}))
      << "no temporary file is left behind";
  DuckdbReader db;
  EXPECT_EQ(db.value("SELECT count(*) FROM " + file(tmp / "claude_costs.parquet")), "1");

  // Once the table can be written it is no longer reported.
  fs::remove_all(blocked);
  // The failed writer went away with the last `finish`, so this batch gets a new one, and its
  // success takes the table off the failed list.
  send(**sink, "claude.sessions", sessions({session("s1", "end", 10, 0, 1, 1.0)}));
  (*sink)->finish();
  EXPECT_TRUE((*sink)->failed_tables().empty());
  EXPECT_EQ(db.value("SELECT count(*) FROM " + file(blocked)), "1");
}

TEST(ParquetSender, ABatchOfAnotherSchemaIsLeftOutAndItsTableReportedFailed) {
  plat::testing::TempDir tmp;
  auto sink = tw::create_output_dir(tmp.path());
  ASSERT_TRUE(sink);
  // Set up before the sends, because a refused batch is logged when it is handed over and not at
  // the end.
  LogCapture log;
  send(**sink, "claude.sessions", sessions({session("a", "end", 10, 0, 1, 1.0)}));
  // The topic picks the writer, so this costs batch reaches the sessions file, whose schema was
  // fixed by the batch before. The send still reports success; the loss shows only in the log and
  // in `failed_tables`.
  send(**sink, "claude.sessions", costs("not a session"));
  send(**sink, "claude.sessions", sessions({session("b", "end", 20, 0, 2, 2.0)}));
  (*sink)->finish();
  EXPECT_NE(log.text().find("error Failed to write batch to claude_sessions: "), std::string::npos) << log.text();
  // The refused batch does not count: the rows are those of "a" and "b".
  EXPECT_NE(log.text().find("info claude_sessions: 2 rows"), std::string::npos) << log.text();
  // Reported although the file was put in place, since a table counts as succeeded only when every
  // batch went in.
  EXPECT_EQ((*sink)->failed_tables(), std::vector<std::string>{"claude_sessions"});
  DuckdbReader db;
  EXPECT_EQ(db.rows("SELECT session_id FROM " + file(tmp / "claude_sessions.parquet")), (Rows{{"a"}, {"b"}}));
}

TEST(ParquetSender, OutputDirectoryNamesNeverChangeTheSqlAndCreationFailuresAreReported) {
  plat::testing::TempDir tmp;
  // Both kinds of quotes, a closing parenthesis, a semicolon and a comment mark: all of it has to
  // reach the engine as part of the path and not as SQL.
  const fs::path odd = tmp / "it's a \"dir\"'); DROP TABLE x; --";
  auto sink = tw::create_output_dir(odd);
  ASSERT_TRUE(sink);
  send(**sink, "claude.costs", costs("quoted"));
  (*sink)->finish();
  EXPECT_TRUE((*sink)->failed_tables().empty());
  DuckdbReader db;
  EXPECT_EQ(db.value("SELECT model FROM " + file(odd / "claude_costs.parquet")), "quoted");

  std::ofstream(tmp / "plain-file") << "x";
  // A regular file stands where a parent directory is needed, so the system refuses to create
  // anything below it.
  auto refused = tw::create_output_dir(tmp / "plain-file" / "out");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to create output directory");
  ASSERT_NE(refused.error().cause(), nullptr);
  // `rfind` with position 0 matches only at the start, so this checks the prefix and leaves the
  // system's own wording open.
  EXPECT_EQ(refused.error().chain().rfind("Failed to create output directory: ", 0), 0u) << refused.error().chain();
}

TEST(ParquetSender, KeepsArrivalOrderAcrossManyBatches) {
  plat::testing::TempDir tmp;
  auto sink = tw::create_output_dir(tmp.path());
  ASSERT_TRUE(sink);
  // Many small batches, in contrast to the few large ones above, so the order must hold over 299
  // handovers between the sending thread and the copy.
  constexpr int kBatches = 300, kRows = 1000;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<tw::CostRow> rows(kRows);
    for (int r = 0; r < kRows; ++r) {
      // The model is the row's expected position in the file: row 5 of batch 2 gets 2 * 1000 + 5 =
      // 2005.
      rows[r].model = std::to_string(b * kRows + r);
      rows[r].input_tokens = b;
    }
    send(**sink, "claude.costs", *tw::build_costs_batch(rows));
  }
  (*sink)->finish();
  DuckdbReader db;
  // `file_row_number` counts from 0 within the file, so each model must equal it. The first column
  // shows that all 300,000 rows are there, the second that none is out of place.
  EXPECT_EQ(db.rows("SELECT count(*), count(*) FILTER (WHERE CAST(model AS BIGINT) <> file_row_number) FROM "
                    "read_parquet(" + file(tmp / "claude_costs.parquet") + ", file_row_number = true)"),
            (Rows{{std::to_string(kBatches * kRows), "0"}}));
}
