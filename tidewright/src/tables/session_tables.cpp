/*
 * Describes each session table as an ordered list of columns and generates its schema function and
 * batch builders from that list. The lists live in the *_columns functions, and TW_TABLE turns
 * each one into the functions that the header declares. Rows reach a batch either as a span of
 * values or as a span of pointers, and the first form is reduced to the second. The same lists
 * also drive record_bytes, which adds up the text held by a record.
 */
#include "tidewright/src/tables/session_tables.hpp"

#include "tidewright/src/tables/table_columns.hpp"

namespace tw {

namespace {

// The order of entries is the order of the schema's fields, of the arrays in a batch and of the
// columns in the CREATE TABLE text, so inserting or moving an entry changes all three together.
// The list is built on the first call and lives until the program ends, which lets callers keep
// views of it.
const std::vector<ColumnSpec<ConversationRow>>& conversation_columns() {
  using T = ConversationRow;
  // No column type is written here: the type of the member pointer selects it, so changing a
  // field's type in the record also changes the table's column. A field whose type is not among
  // the alternatives of ColumnSpec::Member does not compile.
  static const std::vector<ColumnSpec<T>> cols = {
      {"session_id", &T::session_id},
      {"message_uuid", &T::message_uuid},
      {"parent_uuid", &T::parent_uuid},
      {"ts", &T::ts},
      {"msg_type", &T::msg_type},
      {"role", &T::role},
      {"model", &T::model},
      {"content_text", &T::content_text},
      {"content_types", &T::content_types},
      {"stop_reason", &T::stop_reason},
      {"is_sidechain", &T::is_sidechain},
      {"is_subagent", &T::is_subagent},
      {"agent_id", &T::agent_id},
      {"user_type", &T::user_type},
      {"cc_version", &T::cc_version},
      {"input_tokens", &T::input_tokens},
      {"output_tokens", &T::output_tokens},
      {"cache_write_tokens", &T::cache_write_tokens},
      {"cache_read_tokens", &T::cache_read_tokens},
      {"service_tier", &T::service_tier},
      {"project_path", &T::project_path},
      {"git_branch", &T::git_branch},
      {"request_id", &T::request_id},
      {"user_id", &T::user_id},
      {"agent_source", &T::agent_source},
      {"reasoning_output_tokens", &T::reasoning_output_tokens},
      {"reasoning_effort", &T::reasoning_effort},
  };
  return cols;
}

// Name and member are paired by hand. Exchanging two members of the same type still compiles, and
// would store each one's values under the other's column name.
const std::vector<ColumnSpec<ToolCallRow>>& tool_call_columns() {
  using T = ToolCallRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"session_id", &T::session_id},
      {"message_uuid", &T::message_uuid},
      {"tool_use_id", &T::tool_use_id},
      {"ts", &T::ts},
      {"tool_name", &T::tool_name},
      {"tool_input_command", &T::tool_input_command},
      {"tool_input_path", &T::tool_input_path},
      {"tool_input_pattern", &T::tool_input_pattern},
      {"tool_input_description", &T::tool_input_description},
      {"tool_input_json", &T::tool_input_json},
      {"tool_result_content", &T::tool_result_content},
      {"tool_result_is_error", &T::tool_result_is_error},
      {"tool_result_status", &T::tool_result_status},
      {"duration_ms", &T::duration_ms},
      {"model", &T::model},
      {"project_path", &T::project_path},
      {"git_branch", &T::git_branch},
      {"is_subagent", &T::is_subagent},
      {"user_id", &T::user_id},
      {"agent_source", &T::agent_source},
  };
  return cols;
}

// `ts` is third here, second in the debug log list and first in the prompt list, so code that
// handles several tables has to find it by name, not by position.
const std::vector<ColumnSpec<SessionRow>>& session_columns() {
  using T = SessionRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"session_id", &T::session_id},
      {"event_type", &T::event_type},
      {"ts", &T::ts},
      {"project_path", &T::project_path},
      {"git_branch", &T::git_branch},
      {"cc_version", &T::cc_version},
      {"pid", &T::pid},
      {"duration_secs", &T::duration_secs},
      {"message_count", &T::message_count},
      {"tool_call_count", &T::tool_call_count},
      {"total_input_tokens", &T::total_input_tokens},
      {"total_output_tokens", &T::total_output_tokens},
      {"total_cost_usd", &T::total_cost_usd},
      {"user_id", &T::user_id},
      {"agent_source", &T::agent_source},
  };
  return cols;
}

const std::vector<ColumnSpec<DebugLogRow>>& debug_log_columns() {
  using T = DebugLogRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"session_id", &T::session_id},
      {"ts", &T::ts},
      {"log_level", &T::log_level},
      {"log_message", &T::log_message},
      {"log_component", &T::log_component},
      {"user_id", &T::user_id},
  };
  return cols;
}

// Unset optional fields need no care in these lists: they become nulls when the batch is built,
// and every column is declared nullable, even one whose field always holds a value.
const std::vector<ColumnSpec<TelemetryRow>>& telemetry_columns() {
  using T = TelemetryRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"session_id", &T::session_id},
      {"event_name", &T::event_name},
      {"ts", &T::ts},
      {"model", &T::model},
      {"device_id", &T::device_id},
      {"user_type", &T::user_type},
      {"entrypoint", &T::entrypoint},
      {"is_interactive", &T::is_interactive},
      {"cc_version", &T::cc_version},
      {"platform", &T::platform},
      {"betas", &T::betas},
      {"metadata_json", &T::metadata_json},
      {"user_id", &T::user_id},
  };
  return cols;
}

const std::vector<ColumnSpec<FileEditRow>>& file_edit_columns() {
  using T = FileEditRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"session_id", &T::session_id},
      {"ts", &T::ts},
      {"file_path", &T::file_path},
      {"file_hash", &T::file_hash},
      {"version", &T::version},
      {"file_size_bytes", &T::file_size_bytes},
      {"file_extension", &T::file_extension},
      {"language", &T::language},
      {"lines_added", &T::lines_added},
      {"lines_removed", &T::lines_removed},
      {"project_path", &T::project_path},
      {"user_id", &T::user_id},
  };
  return cols;
}

// This table has no session_id, and neither do the prompt and activity tables. Here
// cache_read_tokens comes before cache_write_tokens, the reverse of the conversation list, so
// matching the two tables by position would exchange these counts.
const std::vector<ColumnSpec<CostRow>>& cost_columns() {
  using T = CostRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"date_str", &T::date_str},
      {"ts", &T::ts},
      {"model", &T::model},
      {"input_tokens", &T::input_tokens},
      {"output_tokens", &T::output_tokens},
      {"cache_read_tokens", &T::cache_read_tokens},
      {"cache_write_tokens", &T::cache_write_tokens},
      {"total_cost_usd", &T::total_cost_usd},
      {"user_id", &T::user_id},
  };
  return cols;
}

const std::vector<ColumnSpec<PromptRow>>& prompt_columns() {
  using T = PromptRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"ts", &T::ts},
      {"prompt_text", &T::prompt_text},
      {"project_path", &T::project_path},
      {"has_pasted_content", &T::has_pasted_content},
      {"prompt_length", &T::prompt_length},
      {"user_id", &T::user_id},
      {"agent_source", &T::agent_source},
  };
  return cols;
}

const std::vector<ColumnSpec<ActivityRow>>& activity_columns() {
  using T = ActivityRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"date_str", &T::date_str},
      {"ts", &T::ts},
      {"message_count", &T::message_count},
      {"session_count", &T::session_count},
      {"tool_call_count", &T::tool_call_count},
      {"user_id", &T::user_id},
  };
  return cols;
}

// The session is named by parent_session_id here, so a query that joins on session_id needs a
// different column for this table.
const std::vector<ColumnSpec<SubagentRow>>& subagent_columns() {
  using T = SubagentRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"parent_session_id", &T::parent_session_id},
      {"agent_id", &T::agent_id},
      {"agent_type", &T::agent_type},
      {"ts", &T::ts},
      {"message_count", &T::message_count},
      {"tool_call_count", &T::tool_call_count},
      {"total_input_tokens", &T::total_input_tokens},
      {"total_output_tokens", &T::total_output_tokens},
      {"total_cache_read_tokens", &T::total_cache_read_tokens},
      {"duration_ms", &T::duration_ms},
      {"project_path", &T::project_path},
      {"git_branch", &T::git_branch},
      {"user_id", &T::user_id},
  };
  return cols;
}

// ColumnSpec has no list kind, so `blocks` and `blocked_by` each reach the table as one plain
// value per row.
const std::vector<ColumnSpec<TaskRow>>& task_columns() {
  using T = TaskRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"session_id", &T::session_id},
      {"task_id", &T::task_id},
      {"ts", &T::ts},
      {"source_type", &T::source_type},
      {"title", &T::title},
      {"description", &T::description},
      {"status", &T::status},
      {"priority", &T::priority},
      {"blocks", &T::blocks},
      {"blocked_by", &T::blocked_by},
      {"project_path", &T::project_path},
      {"user_id", &T::user_id},
  };
  return cols;
}

// The span only borrows the vector's storage. That holds here because the column lists are static;
// a span made from a temporary vector would dangle.
template <typename Row>
std::span<const ColumnSpec<Row>> span_of(const std::vector<ColumnSpec<Row>>& v) {
  return {v.data(), v.size()};
}

}  // namespace

// Generates the functions of one table. text_bytes is an overload per Row, so record_bytes can
// pick it by argument type. schema_fn makes a new schema on each call, while batches share the
// static one. build_fn collects the addresses of its rows and hands them to build_rows_batch, so
// both entry points build a batch in the same way; the rows need to stay in place only during the
// call. Comments inside the body must use the block form, since a // comment would swallow the
// continued lines after it.
#define TW_TABLE(schema_fn, build_fn, Row, columns_fn)                                      \
  namespace {                                                                               \
  std::size_t text_bytes(const Row& row) {                                                  \
    std::size_t bytes = 0;                                                                  \
    for (const auto& c : columns_fn()) bytes += column_text_bytes<Row>(c.member, row);      \
    return bytes;                                                                           \
  }                                                                                         \
  }                                                                                         \
  plat::arrow::SchemaPtr schema_fn() { return schema_of<Row>(span_of(columns_fn())); }     \
  template <>                                                                               \
  BatchResult build_rows_batch<Row>(std::span<const Row* const> rows) {                     \
    /* One schema, made once, shared by every batch of the table. */                        \
    static const plat::arrow::SchemaPtr schema = schema_fn();                               \
    return build_batch<Row>(span_of(columns_fn()), schema, rows);                           \
  }                                                                                         \
  BatchResult build_fn(std::span<const Row> rows) {                                         \
    std::vector<const Row*> pointers;                                                       \
    pointers.reserve(rows.size());                                                          \
    for (const Row& r : rows) pointers.push_back(&r);                                       \
    return build_rows_batch<Row>(pointers);                                                 \
  }

// Row and column list must belong together, or schema_of does not compile; using the same Row
// twice would define text_bytes twice. A new table needs a column list, a line here, declarations
// in the header, a record variant, and entries in both kTables and TABLE_TOPICS.
TW_TABLE(conversations_schema, build_conversations_batch, ConversationRow, conversation_columns)
TW_TABLE(tool_calls_schema, build_tool_calls_batch, ToolCallRow, tool_call_columns)
TW_TABLE(sessions_schema, build_sessions_batch, SessionRow, session_columns)
TW_TABLE(debug_logs_schema, build_debug_logs_batch, DebugLogRow, debug_log_columns)
TW_TABLE(telemetry_schema, build_telemetry_batch, TelemetryRow, telemetry_columns)
TW_TABLE(file_edits_schema, build_file_edits_batch, FileEditRow, file_edit_columns)
TW_TABLE(costs_schema, build_costs_batch, CostRow, cost_columns)
TW_TABLE(prompts_schema, build_prompts_batch, PromptRow, prompt_columns)
TW_TABLE(activity_schema, build_activity_batch, ActivityRow, activity_columns)
TW_TABLE(subagents_schema, build_subagents_batch, SubagentRow, subagent_columns)
TW_TABLE(tasks_schema, build_tasks_batch, TaskRow, task_columns)

#undef TW_TABLE

std::size_t record_bytes(const SessionRecord& record) {
  // The sizeof part covers numbers, flags and the string objects themselves; text_bytes adds the
  // characters. A row with texts of 3 and 5 bytes and one unset text gives sizeof(SessionRecord) +
  // 8. String lengths are counted, not capacities, so the result is an estimate of the memory
  // used. The visit needs a text_bytes overload for every variant, so a variant without a TW_TABLE
  // line fails to compile here.
  return sizeof(SessionRecord) + std::visit([](const auto& row) { return text_bytes(row); }, record.value);
}

}  // namespace tw
