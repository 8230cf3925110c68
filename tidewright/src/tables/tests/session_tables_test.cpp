/*
 * Checks the table layer in memory, from column layout to finished batches. A topic string selects
 * a schema, which is rendered as CREATE TABLE text and also fixes the column order that the batch
 * checks index into. Rows reach a batch either straight through a table's own builder or as mixed
 * records through the dispatcher, which picks out those belonging to the topic. Lookups with an
 * unknown topic must give an empty result or an error, never a near match.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "tidewright/src/tables/record_batch_dispatch.hpp"
#include "tidewright/src/tables/session_tables.hpp"
#include "tidewright/src/tables/table_catalog.hpp"
#include "tidewright/src/tables/table_schemas.hpp"

using namespace tw;

TEST(TableCatalog, CostsDdlIsExact) {
  // The whole text is compared, so column order, indentation and the missing comma after the last
  // column all count.
  EXPECT_EQ(*create_table_ddl("claude.costs"),
            "CREATE TABLE claude_costs (\n"
            "    date_str VARCHAR,\n"
            "    ts TIMESTAMP,\n"
            "    model VARCHAR,\n"
            "    input_tokens BIGINT,\n"
            "    output_tokens BIGINT,\n"
            "    cache_read_tokens BIGINT,\n"
            "    cache_write_tokens BIGINT,\n"
            "    total_cost_usd DOUBLE,\n"
            "    user_id VARCHAR\n"
            ");");
  const std::string edits = *create_table_ddl("claude.file_edits");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(edits.rfind("CREATE TABLE claude_file_edits (\n", 0), 0u);
  EXPECT_NE(edits.find("    version INTEGER,\n"), std::string::npos);
  EXPECT_NE(edits.find("    lines_added BIGINT,\n"), std::string::npos);
  EXPECT_NE(edits.find("    ts TIMESTAMP,\n"), std::string::npos);
  EXPECT_NE(create_table_ddl("claude.tool_calls")->find("tool_result_is_error BOOLEAN"), std::string::npos);

  // Int16 and Float32 have no SQL type of their own here and fall back to VARCHAR, while a
  // timestamp becomes plain TIMESTAMP whatever its unit or zone.
  plat::arrow::Schema odd({{"a", plat::arrow::int16()},
                           {"b", plat::arrow::float32()},
                           {"c", plat::arrow::timestamp(plat::arrow::TimeUnit::Second, "UTC")}});
  EXPECT_EQ(render_create_table("t", odd), "CREATE TABLE t (\n    a VARCHAR,\n    b VARCHAR,\n    c TIMESTAMP\n);");
}

TEST(TableCatalog, TopicsAndSchemas) {
  EXPECT_EQ(TABLE_TOPICS.front(), "claude.conversations");
  EXPECT_EQ(TABLE_TOPICS.back(), "claude.tasks");
  // Column counts go by position in TABLE_TOPICS: 27 belongs to claude.conversations, the first
  // topic, and 12 to claude.tasks, the last. The loop is bounded by TABLE_TOPICS, so a new topic
  // needs its count inserted at the same place.
  const std::size_t columns[] = {27, 20, 15, 6, 13, 12, 9, 7, 6, 13, 12};
  for (std::size_t i = 0; i < TABLE_TOPICS.size(); ++i) {
    auto schema = schema_for_topic(TABLE_TOPICS[i]);
    ASSERT_TRUE(schema) << TABLE_TOPICS[i];
    EXPECT_EQ(schema->num_fields(), columns[i]) << TABLE_TOPICS[i];
    int ts = 0;
    for (const auto& f : schema->fields()) {
      EXPECT_TRUE(f.nullable());
      EXPECT_TRUE(f.metadata().empty());
      if (f.name() == "ts") {
        ++ts;
        EXPECT_EQ(f.type()->to_string(), "Timestamp(Microsecond, None)");
      }
    }
    EXPECT_EQ(ts, 1);
    EXPECT_TRUE(schema->field_index("user_id"));
  }
  // Matching is exact: a capital letter, a trailing space, a bare prefix and the empty string must
  // all miss.
  for (const char* bad : {"Claude.costs", "claude.costs ", "claude", "", "codex.sessions", "codex.prompts"}) {
    EXPECT_FALSE(schema_for_topic(bad)) << bad;
    EXPECT_FALSE(create_table_ddl(bad)) << bad;
  }
  // Each call builds a new schema object, so schemas have to be compared with equals() and not by
  // pointer.
  auto a = costs_schema(), b = costs_schema();
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(a->equals(*b));
}

TEST(TableBatches, TimestampsBecomeMicroseconds) {
  struct Case { plat::UtcTime t; std::int64_t micros; };
  // The result is seconds * 1,000,000 plus nanoseconds / 1,000 with the remainder dropped. For
  // {-1, 999'999'500} that is -1,000,000 + 999,999 = -1, as the nanoseconds count forward even
  // before 1970. In the leap second they exceed one second and carry over into the next.
  const Case cases[] = {
      {{-1, 999'999'500}, -1},
      {{1, 1'999}, 1'000'001},
      {{1'704'067'200, 0}, 1'704'067'200'000'000},
      {{1'768'465'800, 123'456'789}, 1'768'465'800'123'456},
      {{1'483'228'799, 1'500'000'000}, 1'483'228'800'500'000},  // leap second 23:59:60.5
  };
  std::vector<CostRow> rows;
  for (const auto& c : cases) {
    CostRow r;
    r.ts = c.t;
    rows.push_back(r);
  }
  auto batch = build_costs_batch(rows);
  ASSERT_TRUE(batch) << batch.error().message();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Column 1 is ts, the second column of the costs table.
    EXPECT_EQ((*batch)->column(1).value<std::int64_t>(static_cast<std::int64_t>(i)), cases[i].micros) << i;
  }
}

// Row 0 leaves the optional fields unset and row 1 sets them to empty, zero and false; only the
// unset ones may turn into nulls.
TEST(TableBatches, AbsentIsNullButEmptyZeroAndFalseAreValues) {
  ConversationRow bare;
  bare.session_id = "s";
  ConversationRow filled = bare;
  filled.content_text = "";
  filled.input_tokens = 0;
  filled.is_sidechain = false;
  auto batch = build_conversations_batch(std::vector<ConversationRow>{bare, filled});
  ASSERT_TRUE(batch);
  const auto& b = **batch;
  const auto idx = [&](const char* n) { return *b.schema()->field_index(n); };
  EXPECT_TRUE(b.column(idx("content_text")).is_null(0));
  EXPECT_FALSE(b.column(idx("content_text")).is_null(1));
  EXPECT_EQ(b.column(idx("content_text")).string_value(1), "");
  EXPECT_TRUE(b.column(idx("input_tokens")).is_null(0));
  EXPECT_EQ(b.column(idx("input_tokens")).value<std::int64_t>(1), 0);
  EXPECT_FALSE(b.column(idx("is_sidechain")).bool_value(1));
  EXPECT_FALSE(b.column(idx("session_id")).is_null(0));
  // Neither row sets project_path, yet it is not null: a plain text field is written as an empty
  // value when nobody fills it.
  EXPECT_FALSE(b.column(idx("project_path")).is_null(0));

  auto empty = build_tasks_batch({});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->num_rows(), 0);
  EXPECT_EQ((*empty)->num_columns(), 12u);
}

TEST(RecordBatchDispatch, SkipsOtherVariantsAndKeepsOrder) {
  std::ostringstream log;
  auto logger = std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  // The default logger is shared by the whole process, so the earlier one is kept and put back
  // once the dispatch calls that log are done.
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);

  SessionRecord::Conversation c1, c2;
  c1.message_uuid = "1";
  c2.message_uuid = "2";
  SessionRecord::Cost cost;
  // Two conversations alternate with two costs, so the conversations batch must keep "1" before
  // "2" and log one warning for each skipped cost, two in all.
  std::vector<SessionRecord> records{c1, cost, c2, cost};
  auto batch = build_record_batch("claude.conversations", records);
  ASSERT_TRUE(batch);
  EXPECT_EQ((*batch)->num_rows(), 2);
  EXPECT_EQ((*batch)->column(1).string_value(0), "1");
  EXPECT_EQ((*batch)->column(1).string_value(1), "2");
  logger->flush();
  // The text is copied before the costs batch is built, so whatever that call logs cannot change
  // the count.
  const std::string text = log.str();
  std::size_t warnings = 0;
  for (auto p = text.find("Non-conversation record in conversations buffer"); p != std::string::npos;
       p = text.find("Non-conversation record in conversations buffer", p + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u);

  auto costs = build_record_batch("claude.costs", records);
  ASSERT_TRUE(costs);
  EXPECT_EQ((*costs)->num_rows(), 2);
  spdlog::set_default_logger(previous);

  for (const char* bad : {"codex.prompts", "", "Claude.costs"}) {
    auto r = build_record_batch(bad, records);
    ASSERT_FALSE(r);
    // The message repeats the topic exactly as given, so an empty topic ends right after the colon
    // and space.
    EXPECT_EQ(r.error().message(), std::string("Unknown topic: ") + bad);
  }
  EXPECT_EQ(topic_of(SessionRecord(cost)), "claude.costs");
  EXPECT_EQ(topic_of(SessionRecord(c1)), "claude.conversations");
}
