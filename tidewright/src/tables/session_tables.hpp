#pragma once
// The eleven session tables: their schemas, their rows and their batch builders.

#include <cstddef>
#include <optional>
#include <span>

#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/schema.hpp"
#include "tidewright/src/parser/session_record.hpp"

namespace tw {

// A row holds copies of one record's fields; `ts` is converted only when the batch is built.
using ConversationRow = SessionRecord::Conversation;
using ToolCallRow = SessionRecord::ToolCall;
using SessionRow = SessionRecord::Session;
using DebugLogRow = SessionRecord::DebugLog;
using TelemetryRow = SessionRecord::Telemetry;
using FileEditRow = SessionRecord::FileEdit;
using CostRow = SessionRecord::Cost;
using PromptRow = SessionRecord::Prompt;
using ActivityRow = SessionRecord::Activity;
using SubagentRow = SessionRecord::Subagent;
using TaskRow = SessionRecord::Task;

using BatchResult = plat::Result<plat::arrow::RecordBatchPtr>;

plat::arrow::SchemaPtr conversations_schema();
plat::arrow::SchemaPtr tool_calls_schema();
plat::arrow::SchemaPtr sessions_schema();
plat::arrow::SchemaPtr debug_logs_schema();
plat::arrow::SchemaPtr telemetry_schema();
plat::arrow::SchemaPtr file_edits_schema();
plat::arrow::SchemaPtr costs_schema();
plat::arrow::SchemaPtr prompts_schema();
plat::arrow::SchemaPtr activity_schema();
plat::arrow::SchemaPtr subagents_schema();
plat::arrow::SchemaPtr tasks_schema();

BatchResult build_conversations_batch(std::span<const ConversationRow> rows);
BatchResult build_tool_calls_batch(std::span<const ToolCallRow> rows);
BatchResult build_sessions_batch(std::span<const SessionRow> rows);
BatchResult build_debug_logs_batch(std::span<const DebugLogRow> rows);
BatchResult build_telemetry_batch(std::span<const TelemetryRow> rows);
BatchResult build_file_edits_batch(std::span<const FileEditRow> rows);
BatchResult build_costs_batch(std::span<const CostRow> rows);
BatchResult build_prompts_batch(std::span<const PromptRow> rows);
BatchResult build_activity_batch(std::span<const ActivityRow> rows);
BatchResult build_subagents_batch(std::span<const SubagentRow> rows);
BatchResult build_tasks_batch(std::span<const TaskRow> rows);

// The batch of table `Row` from rows held elsewhere (the buffered records themselves), so that no
// row is copied on the way. Defined for each of the row types above.
template <typename Row>
BatchResult build_rows_batch(std::span<const Row* const> rows);
template <> BatchResult build_rows_batch<ConversationRow>(std::span<const ConversationRow* const> rows);
template <> BatchResult build_rows_batch<ToolCallRow>(std::span<const ToolCallRow* const> rows);
template <> BatchResult build_rows_batch<SessionRow>(std::span<const SessionRow* const> rows);
template <> BatchResult build_rows_batch<DebugLogRow>(std::span<const DebugLogRow* const> rows);
template <> BatchResult build_rows_batch<TelemetryRow>(std::span<const TelemetryRow* const> rows);
template <> BatchResult build_rows_batch<FileEditRow>(std::span<const FileEditRow* const> rows);
template <> BatchResult build_rows_batch<CostRow>(std::span<const CostRow* const> rows);
template <> BatchResult build_rows_batch<PromptRow>(std::span<const PromptRow* const> rows);
template <> BatchResult build_rows_batch<ActivityRow>(std::span<const ActivityRow* const> rows);
template <> BatchResult build_rows_batch<SubagentRow>(std::span<const SubagentRow* const> rows);
template <> BatchResult build_rows_batch<TaskRow>(std::span<const TaskRow* const> rows);

// The memory a record holds: its own size and the bytes of its texts.
std::size_t record_bytes(const SessionRecord& record);

// The row of table `Row` for a record of its variant; nothing for any other record. (The
// conversations table's warning for other records is given by the dispatch.)
template <typename Row>
std::optional<Row> record_to_row(const SessionRecord& record) {
  if (const Row* r = record.get_if<Row>()) return *r;
  return std::nullopt;
}

}  // namespace tw
