#include "tidewright/src/tables/session_tables.hpp"

#include "tidewright/src/tables/table_columns.hpp"

namespace tw {

namespace {

constexpr int F = kFixedReserve;

const std::vector<ColumnSpec<ConversationRow>>& conversation_columns() {
  using T = ConversationRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"session_id", &T::session_id, 36},
      {"message_uuid", &T::message_uuid, 36},
      {"parent_uuid", &T::parent_uuid, 36},
      {"ts", &T::ts},
      {"msg_type", &T::msg_type, 10},
      {"role", &T::role, 10},
      {"model", &T::model, 30},
      {"content_text", &T::content_text, F},
      {"content_types", &T::content_types, F},
      {"stop_reason", &T::stop_reason, 10},
      {"is_sidechain", &T::is_sidechain},
      {"is_subagent", &T::is_subagent},
      {"agent_id", &T::agent_id, 20},
      {"user_type", &T::user_type, 10},
      {"cc_version", &T::cc_version, 10},
      {"input_tokens", &T::input_tokens},
      {"output_tokens", &T::output_tokens},
      {"cache_write_tokens", &T::cache_write_tokens},
      {"cache_read_tokens", &T::cache_read_tokens},
      {"service_tier", &T::service_tier, 10},
      {"project_path", &T::project_path, F},
      {"git_branch", &T::git_branch, 20},
      {"request_id", &T::request_id, 40},
      {"user_id", &T::user_id, 30},
      {"agent_source", &T::agent_source, 12},
      {"reasoning_output_tokens", &T::reasoning_output_tokens},
      {"reasoning_effort", &T::reasoning_effort, 8},
  };
  return cols;
}

const std::vector<ColumnSpec<ToolCallRow>>& tool_call_columns() {
  using T = ToolCallRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"session_id", &T::session_id, 36},
      {"message_uuid", &T::message_uuid, 36},
      {"tool_use_id", &T::tool_use_id, 36},
      {"ts", &T::ts},
      {"tool_name", &T::tool_name, 20},
      {"tool_input_command", &T::tool_input_command, F},
      {"tool_input_path", &T::tool_input_path, F},
      {"tool_input_pattern", &T::tool_input_pattern, F},
      {"tool_input_description", &T::tool_input_description, F},
      {"tool_input_json", &T::tool_input_json, F},
      {"tool_result_content", &T::tool_result_content, F},
      {"tool_result_is_error", &T::tool_result_is_error},
      {"tool_result_status", &T::tool_result_status, 10},
      {"duration_ms", &T::duration_ms},
      {"model", &T::model, 30},
      {"project_path", &T::project_path, F},
      {"git_branch", &T::git_branch, 20},
      {"is_subagent", &T::is_subagent},
      {"user_id", &T::user_id, 30},
      {"agent_source", &T::agent_source, 12},
  };
  return cols;
}

const std::vector<ColumnSpec<SessionRow>>& session_columns() {
  using T = SessionRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"session_id", &T::session_id, 36},
      {"event_type", &T::event_type, 10},
      {"ts", &T::ts},
      {"project_path", &T::project_path, F},
      {"git_branch", &T::git_branch, 20},
      {"cc_version", &T::cc_version, 10},
      {"pid", &T::pid},
      {"duration_secs", &T::duration_secs},
      {"message_count", &T::message_count},
      {"tool_call_count", &T::tool_call_count},
      {"total_input_tokens", &T::total_input_tokens},
      {"total_output_tokens", &T::total_output_tokens},
      {"total_cost_usd", &T::total_cost_usd},
      {"user_id", &T::user_id, 30},
      {"agent_source", &T::agent_source, 12},
  };
  return cols;
}

const std::vector<ColumnSpec<DebugLogRow>>& debug_log_columns() {
  using T = DebugLogRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"session_id", &T::session_id, 36},
      {"ts", &T::ts},
      {"log_level", &T::log_level, 6},
      {"log_message", &T::log_message, F},
      {"log_component", &T::log_component, 20},
      {"user_id", &T::user_id, 30},
  };
  return cols;
}

const std::vector<ColumnSpec<TelemetryRow>>& telemetry_columns() {
  using T = TelemetryRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"session_id", &T::session_id, 36},
      {"event_name", &T::event_name, 30},
      {"ts", &T::ts},
      {"model", &T::model, 30},
      {"device_id", &T::device_id, 64},
      {"user_type", &T::user_type, 10},
      {"entrypoint", &T::entrypoint, 10},
      {"is_interactive", &T::is_interactive},
      {"cc_version", &T::cc_version, 10},
      {"platform", &T::platform, 10},
      {"betas", &T::betas, F},
      {"metadata_json", &T::metadata_json, F},
      {"user_id", &T::user_id, 30},
  };
  return cols;
}

const std::vector<ColumnSpec<FileEditRow>>& file_edit_columns() {
  using T = FileEditRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"session_id", &T::session_id, 36},
      {"ts", &T::ts},
      {"file_path", &T::file_path, F},
      {"file_hash", &T::file_hash, 16},
      {"version", &T::version},
      {"file_size_bytes", &T::file_size_bytes},
      {"file_extension", &T::file_extension, 5},
      {"language", &T::language, 10},
      {"lines_added", &T::lines_added},
      {"lines_removed", &T::lines_removed},
      {"project_path", &T::project_path, F},
      {"user_id", &T::user_id, 30},
  };
  return cols;
}

const std::vector<ColumnSpec<CostRow>>& cost_columns() {
  using T = CostRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"date_str", &T::date_str, 10},
      {"ts", &T::ts},
      {"model", &T::model, 30},
      {"input_tokens", &T::input_tokens},
      {"output_tokens", &T::output_tokens},
      {"cache_read_tokens", &T::cache_read_tokens},
      {"cache_write_tokens", &T::cache_write_tokens},
      {"total_cost_usd", &T::total_cost_usd},
      {"user_id", &T::user_id, 30},
  };
  return cols;
}

const std::vector<ColumnSpec<PromptRow>>& prompt_columns() {
  using T = PromptRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"ts", &T::ts},
      {"prompt_text", &T::prompt_text, F},
      {"project_path", &T::project_path, F},
      {"has_pasted_content", &T::has_pasted_content},
      {"prompt_length", &T::prompt_length},
      {"user_id", &T::user_id, 30},
      {"agent_source", &T::agent_source, 12},
  };
  return cols;
}

const std::vector<ColumnSpec<ActivityRow>>& activity_columns() {
  using T = ActivityRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"date_str", &T::date_str, 10},
      {"ts", &T::ts},
      {"message_count", &T::message_count},
      {"session_count", &T::session_count},
      {"tool_call_count", &T::tool_call_count},
      {"user_id", &T::user_id, 30},
  };
  return cols;
}

const std::vector<ColumnSpec<SubagentRow>>& subagent_columns() {
  using T = SubagentRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"parent_session_id", &T::parent_session_id, 36},
      {"agent_id", &T::agent_id, 20},
      {"agent_type", &T::agent_type, 20},
      {"ts", &T::ts},
      {"message_count", &T::message_count},
      {"tool_call_count", &T::tool_call_count},
      {"total_input_tokens", &T::total_input_tokens},
      {"total_output_tokens", &T::total_output_tokens},
      {"total_cache_read_tokens", &T::total_cache_read_tokens},
      {"duration_ms", &T::duration_ms},
      {"project_path", &T::project_path, F},
      {"git_branch", &T::git_branch, 20},
      {"user_id", &T::user_id, 30},
  };
  return cols;
}

const std::vector<ColumnSpec<TaskRow>>& task_columns() {
  using T = TaskRow;
  static const std::vector<ColumnSpec<T>> cols = {
      {"session_id", &T::session_id, 36},
      {"task_id", &T::task_id, 36},
      {"ts", &T::ts},
      {"source_type", &T::source_type, 5},
      {"title", &T::title, F},
      {"description", &T::description, F},
      {"status", &T::status, 12},
      {"priority", &T::priority, 8},
      {"blocks", &T::blocks, F},
      {"blocked_by", &T::blocked_by, F},
      {"project_path", &T::project_path, F},
      {"user_id", &T::user_id, 30},
  };
  return cols;
}

template <typename Row>
std::span<const ColumnSpec<Row>> span_of(const std::vector<ColumnSpec<Row>>& v) {
  return {v.data(), v.size()};
}

}  // namespace

#define TW_TABLE(schema_fn, build_fn, Row, columns_fn)                                                      \
  plat::arrow::SchemaPtr schema_fn() { return schema_of<Row>(span_of(columns_fn())); }                      \
  BatchResult build_fn(std::span<const Row> rows) { return build_batch<Row>(span_of(columns_fn()), rows); }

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

}  // namespace tw
