/*
 * Ties each topic to its schema function and batch builder in one constant table, and answers
 * lookups from it. A topic name is resolved by scanning that table, while a record is resolved by
 * using its variant index as the position. Building a batch goes from the topic's entry to
 * build_from, which picks out the matching rows and passes them to build_rows_batch.
 */
#include "tidewright/src/tables/table_catalog.hpp"

#include <spdlog/spdlog.h>

#include "tidewright/src/tables/record_batch_dispatch.hpp"
#include "tidewright/src/tables/session_tables.hpp"
#include "tidewright/src/tables/table_schemas.hpp"

namespace tw {

namespace {

using BuildFromRecords = BatchResult (*)(std::span<const SessionRecord>);

// The records' own rows, in order, are what the batch is built from: nothing is copied first.
template <typename Row, bool kWarnOthers = false>
BatchResult build_from(std::span<const SessionRecord> records) {
  // These pointers refer into `records`, which must stay unchanged until the batch is built.
  std::vector<const Row*> rows;
  rows.reserve(records.size());
  for (const SessionRecord& r : records) {
    if (const Row* row = r.get_if<Row>()) {
      rows.push_back(row);
    } else if constexpr (kWarnOthers) {
      spdlog::warn("Non-conversation record in conversations buffer");
    }
  }
  return build_rows_batch<Row>(rows);
}

// Holding functions instead of finished schemas lets the table be constexpr; a schema is made only
// when asked for.
struct TableEntry {
  std::string_view topic;
  plat::arrow::SchemaPtr (*schema)();
  BuildFromRecords build;
};

// In the order of the record variants, which is also the order of TABLE_TOPICS.
constexpr TableEntry kTables[] = {
    {"claude.conversations", conversations_schema,
     build_from<ConversationRow, true>},
    {"claude.tool_calls", tool_calls_schema, build_from<ToolCallRow>},
    {"claude.sessions", sessions_schema, build_from<SessionRow>},
    {"claude.debug_logs", debug_logs_schema, build_from<DebugLogRow>},
    {"claude.telemetry", telemetry_schema, build_from<TelemetryRow>},
    {"claude.file_edits", file_edits_schema, build_from<FileEditRow>},
    {"claude.costs", costs_schema, build_from<CostRow>},
    {"claude.prompts", prompts_schema, build_from<PromptRow>},
    {"claude.activity", activity_schema, build_from<ActivityRow>},
    {"claude.subagents", subagents_schema, build_from<SubagentRow>},
    {"claude.tasks", tasks_schema, build_from<TaskRow>},
};
// Only the number of entries is checked. Two exchanged entries would pass, and topic_of would then
// return the wrong topic for both variants.
static_assert(std::size(kTables) == SessionRecord::kKindCount);

const TableEntry* find_table(std::string_view topic) {
  for (const auto& t : kTables) {
    if (t.topic == topic) return &t;
  }
  return nullptr;
}

std::string_view sql_type(const plat::arrow::DataType& type) {
  using plat::arrow::TypeId;
  switch (type.id()) {
    case TypeId::Boolean: return "BOOLEAN";
    case TypeId::Int32: return "INTEGER";
    case TypeId::Int64: return "BIGINT";
    case TypeId::Float64: return "DOUBLE";
    case TypeId::Timestamp: return "TIMESTAMP";
    // Of the types that column_type produces, only utf8 ends up here.
    default: return "VARCHAR";
  }
}

}  // namespace

std::string sql_table_name(std::string_view topic) {
  std::string name(topic);
  for (char& c : name) {
    // "claude.tool_calls" becomes "claude_tool_calls". The original cannot be recovered from the
    // result, because topics may contain underscores of their own.
    if (c == '.') c = '_';
  }
  return name;
}

plat::arrow::SchemaPtr schema_for_topic(std::string_view topic) {
  const TableEntry* t = find_table(topic);
  // An unknown topic gives a null schema, which create_table_ddl turns into an empty optional.
  return t == nullptr ? nullptr : t->schema();
}

std::string render_create_table(std::string_view sql_name, const plat::arrow::Schema& schema) {
  std::string text = "CREATE TABLE " + std::string(sql_name) + " (\n";
  for (std::size_t i = 0; i < schema.num_fields(); ++i) {
    // Writing the separator before every field but the first leaves no comma after the last one.
    if (i > 0) text += ",\n";
    text += "    " + schema.field(i).name() + " " + std::string(sql_type(*schema.field(i).type()));
  }
  return text + "\n);";
}

std::optional<std::string> create_table_ddl(std::string_view topic) {
  auto schema = schema_for_topic(topic);
  if (!schema) return std::nullopt;
  return render_create_table(sql_table_name(topic), *schema);
}

// Relies on kTables following the variant order: index 0 gives "claude.conversations". The view
// refers to a literal, so it outlives the record.
std::string_view topic_of(const SessionRecord& record) { return kTables[record.value.index()].topic; }

plat::Result<plat::arrow::RecordBatchPtr> build_record_batch(std::string_view topic,
                                                             std::span<const SessionRecord> records) {
  const TableEntry* t = find_table(topic);
  if (t == nullptr) return plat::fail("Unknown topic: " + std::string(topic));
  return t->build(records);
}

}  // namespace tw
