// Every session table's record batch, written as an IPC stream by our writer, read back by the
// JavaScript apache-arrow package; schema and every value must match what was built.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/arrow/ipc_stream.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/run_process.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/tables/record_batch_dispatch.hpp"
#include "tidewright/src/tables/table_catalog.hpp"

using namespace tw;
namespace ar = plat::arrow;

namespace {

// One record of each table with every field set, and one with only what is always present.
std::vector<SessionRecord> sample_records() {
  // Nanoseconds are added to the seconds even when those are negative: -86,401 s + 0.25 s is
  // -86,400.75 s, or -86,400,750,000 microseconds.
  const Timestamp before_1970{-86'401, 250'000'000};
  // The last three digits, 789 ns, are below a microsecond and do not survive into the batch.
  const Timestamp recent{1'768'465'800, 123'456'789};
  const std::string multi = "caf\u00e9 \u2713 \U0001F600";
  std::vector<SessionRecord> out;

  SessionRecord::Conversation c;
  c.session_id = "s1";
  c.message_uuid = "m1";
  c.parent_uuid = "";
  c.ts = before_1970;
  c.msg_type = "user";
  c.role = "user";
  c.content_text = multi;
  c.is_sidechain = false;
  c.input_tokens = 0;
  // Too large for 32 bits, so a count narrowed anywhere on the way would show up as a different
  // number.
  c.output_tokens = 9'000'000'000LL;
  c.project_path = "/w/\u00e9";
  c.user_id = "u";
  c.agent_source = "claude_code";
  out.emplace_back(c);
  // Gives the conversations table a second row, so nulls and values are read back from the same
  // columns, such as content_text.
  SessionRecord::Conversation bare;
  bare.ts = recent;
  out.emplace_back(bare);

  SessionRecord::ToolCall t;
  t.session_id = "s1";
  t.tool_use_id = "toolu_1";
  t.ts = recent;
  t.tool_name = "Bash";
  t.tool_input_command = "ls -la";
  t.tool_result_is_error = true;
  t.duration_ms = -5;
  t.user_id = "u";
  out.emplace_back(t);

  SessionRecord::Session s;
  s.session_id = "s1";
  s.event_type = "start";
  s.ts = recent;
  // 0.125, like the 1.5 used for the cost record, is exact in binary, so it passes through JSON
  // text and still compares equal.
  s.total_cost_usd = 0.125;
  s.pid = 42;
  out.emplace_back(s);

  SessionRecord::DebugLog d;
  d.session_id = "s1";
  d.ts = recent;
  d.log_level = "DEBUG";
  d.log_message = multi;
  out.emplace_back(d);

  SessionRecord::Telemetry te;
  te.event_name = "start";
  te.ts = before_1970;
  te.is_interactive = true;
  out.emplace_back(te);

  SessionRecord::FileEdit f;
  f.file_path = "/a.cpp";
  // version is a 32-bit column, unlike the 64-bit line counts; the negative value checks that its
  // sign survives at that width.
  f.version = -7;
  f.lines_added = 3;
  f.ts = recent;
  out.emplace_back(f);

  SessionRecord::Cost co;
  co.date_str = "2024-05-01";
  co.model = "m";
  co.input_tokens = 1;
  co.total_cost_usd = 1.5;
  out.emplace_back(co);

  SessionRecord::Prompt p;
  // Empty text, false and zero must come back as values and not as nulls.
  p.prompt_text = "";
  p.has_pasted_content = false;
  p.prompt_length = 0;
  out.emplace_back(p);

  SessionRecord::Activity a;
  a.date_str = "2024-05-01";
  a.message_count = 10;
  out.emplace_back(a);

  SessionRecord::Subagent sa;
  sa.parent_session_id = "s1";
  sa.agent_id = "a1";
  sa.total_cache_read_tokens = 7;
  out.emplace_back(sa);

  SessionRecord::Task ta;
  ta.task_id = "t";
  ta.title = multi;
  ta.blocks = "[]";
  out.emplace_back(ta);
  return out;
}

// The value of row `i` of `col` as the peer script prints it.
nlohmann::json expected_value(const ar::Array& col, std::int64_t i) {
  // Nulls are handled first because the slot beneath a null holds no meaningful value.
  if (col.is_null(i)) return nullptr;
  switch (col.type()->id()) {
    case ar::TypeId::Utf8: return std::string(col.string_value(i));
    case ar::TypeId::Boolean: return col.bool_value(i);
    case ar::TypeId::Int32: return col.value<std::int32_t>(i);
    case ar::TypeId::Int64:
    // 64-bit values are compared as decimal text, since a JavaScript number is exact only up to
    // 2^53. Timestamps take the same path as raw microsecond counts, so the recent sample becomes
    // "1768465800123456".
    case ar::TypeId::Timestamp: return std::to_string(col.value<std::int64_t>(i));
    case ar::TypeId::Float64: return col.value<double>(i);
    // A column type not listed above yields this text, which makes the comparison fail until a
    // case is added here.
    default: return "unexpected type";
  }
}

std::string expected_type_name(const ar::DataType& type) {
  switch (type.id()) {
    case ar::TypeId::Utf8: return "Utf8";
    case ar::TypeId::Boolean: return "Bool";
    case ar::TypeId::Int32: return "Int32";
    case ar::TypeId::Int64: return "Int64";
    case ar::TypeId::Float64: return "Float64";
    // The unit is fixed here and not taken from `type`, so a timestamp column in another unit
    // would fail the type check.
    case ar::TypeId::Timestamp: return "Timestamp<MICROSECOND>";
    default: return type.to_string();
  }
}

}  // namespace

TEST(TablesJsPeer, EveryTableReadsBackIntact) {
  plat::testing::TempDir dir;
  const auto records = sample_records();
  for (std::string_view topic : TABLE_TOPICS) {
    // Every table is built from the same mixed list; records of other tables are left out by the
    // dispatcher.
    auto batch = build_record_batch(topic, records);
    ASSERT_TRUE(batch) << topic;
    // Without a row the value loop below would never run and the table would pass unchecked, so
    // sample_records() must hold at least one record for each topic.
    ASSERT_GT((*batch)->num_rows(), 0) << topic;
    auto bytes = ar::write_ipc_stream((*batch)->schema(), {*batch});
    ASSERT_TRUE(bytes) << topic;
    const auto file = dir / (sql_table_name(topic) + ".arrows");
    ASSERT_TRUE(plat::write_file(file, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));

    // The script directory macro has to be a string literal, because it is joined to the file name
    // at compile time.
    auto run = plat::testing::run_process(TW_NODE, {TW_ARROW_PEER_SCRIPTS "/read_stream.js", file.string()});
    // The exit status is checked before parsing, so a failed script reports its error output and
    // not a JSON parse error.
    ASSERT_EQ(run.status, 0) << topic << ": " << run.err;
    const auto seen = nlohmann::json::parse(run.out);
    const auto& schema = *(*batch)->schema();
    // Must stop the test on a mismatch: `seen` is const, and indexing a const JSON array past its
    // end is undefined. The row count check further down guards the values in the same way.
    ASSERT_EQ(seen["schema"]["fields"].size(), schema.num_fields()) << topic;
    for (std::size_t k = 0; k < schema.num_fields(); ++k) {
      const auto& field = schema.field(k);
      const auto& seen_field = seen["schema"]["fields"][k];
      EXPECT_EQ(seen_field["name"], field.name()) << topic;
      EXPECT_EQ(seen_field["type"], expected_type_name(*field.type())) << topic << "." << field.name();
      EXPECT_EQ(seen_field["nullable"], true) << topic << "." << field.name();
      const auto& column = (*batch)->column(k);
      // Fields are matched by position but values are looked up by name, so column names must be
      // unique within a table.
      const auto& values = seen["columns"][field.name()];
      ASSERT_EQ(values.size(), static_cast<std::size_t>((*batch)->num_rows())) << topic;
      for (std::int64_t i = 0; i < (*batch)->num_rows(); ++i) {
        EXPECT_EQ(values[i], expected_value(column, i)) << topic << "." << field.name() << "[" << i << "]";
      }
    }
  }
}
