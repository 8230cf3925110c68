#pragma once
// The one record type every producer of session data hands on: a tagged union with one variant per
// table, each variant holding exactly the values of one row of its table. Records own their values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/time/utc_time.hpp"

namespace tw {

using Timestamp = plat::UtcTime;
using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;
using OptFlag = std::optional<bool>;
using OptFloat = std::optional<double>;

struct SessionRecord {
  // One message of a session.
  struct Conversation {
    std::string session_id;
    std::string message_uuid;
    OptText parent_uuid;
    Timestamp ts;
    std::string msg_type;
    OptText role;
    OptText model;
    OptText content_text;
    OptText content_types;
    OptText stop_reason;
    OptFlag is_sidechain;
    OptFlag is_subagent;
    OptText agent_id;
    OptText user_type;
    OptText cc_version;
    OptInt input_tokens;
    OptInt output_tokens;
    OptInt cache_write_tokens;
    OptInt cache_read_tokens;
    OptText service_tier;
    std::string project_path;
    OptText git_branch;
    OptText request_id;
    std::string user_id;
    std::string agent_source;
    OptInt reasoning_output_tokens;
    OptText reasoning_effort;
    bool operator==(const Conversation&) const = default;
  };

  // One tool call, with its result once known.
  struct ToolCall {
    std::string session_id;
    std::string message_uuid;
    std::string tool_use_id;
    Timestamp ts;
    std::string tool_name;
    OptText tool_input_command;
    OptText tool_input_path;
    OptText tool_input_pattern;
    OptText tool_input_description;
    OptText tool_input_json;
    OptText tool_result_content;
    OptFlag tool_result_is_error;
    OptText tool_result_status;
    OptInt duration_ms;
    OptText model;
    std::string project_path;
    OptText git_branch;
    OptFlag is_subagent;
    std::string user_id;
    std::string agent_source;
    bool operator==(const ToolCall&) const = default;
  };

  // A session event such as "start".
  struct Session {
    std::string session_id;
    std::string event_type;
    Timestamp ts;
    OptText project_path;
    OptText git_branch;
    OptText cc_version;
    OptInt pid;
    OptInt duration_secs;
    OptInt message_count;
    OptInt tool_call_count;
    OptInt total_input_tokens;
    OptInt total_output_tokens;
    OptFloat total_cost_usd;
    std::string user_id;
    std::string agent_source;
    bool operator==(const Session&) const = default;
  };

  // One line of a debug log.
  struct DebugLog {
    std::string session_id;
    Timestamp ts;
    std::string log_level;
    std::string log_message;
    OptText log_component;
    std::string user_id;
    bool operator==(const DebugLog&) const = default;
  };

  // One telemetry event.
  struct Telemetry {
    std::string session_id;
    std::string event_name;
    Timestamp ts;
    OptText model;
    OptText device_id;
    OptText user_type;
    OptText entrypoint;
    OptFlag is_interactive;
    OptText cc_version;
    OptText platform;
    OptText betas;
    OptText metadata_json;
    std::string user_id;
    bool operator==(const Telemetry&) const = default;
  };

  // One stored version of an edited file.
  struct FileEdit {
    std::string session_id;
    Timestamp ts;
    std::string file_path;
    std::string file_hash;
    std::int32_t version = 0;
    OptInt file_size_bytes;
    OptText file_extension;
    OptText language;
    OptInt lines_added;
    OptInt lines_removed;
    OptText project_path;
    std::string user_id;
    bool operator==(const FileEdit&) const = default;
  };

  // Usage of one model on one day.
  struct Cost {
    std::string date_str;
    Timestamp ts;
    std::string model;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_read_tokens = 0;
    std::int64_t cache_write_tokens = 0;
    OptFloat total_cost_usd;
    std::string user_id;
    bool operator==(const Cost&) const = default;
  };

  // One prompt typed by the user.
  struct Prompt {
    Timestamp ts;
    std::string prompt_text;
    OptText project_path;
    OptFlag has_pasted_content;
    OptInt prompt_length;
    std::string user_id;
    std::string agent_source;
    bool operator==(const Prompt&) const = default;
  };

  // One day of activity.
  struct Activity {
    std::string date_str;
    Timestamp ts;
    std::int64_t message_count = 0;
    std::int64_t session_count = 0;
    std::int64_t tool_call_count = 0;
    std::string user_id;
    bool operator==(const Activity&) const = default;
  };

  // One subagent run.
  struct Subagent {
    std::string parent_session_id;
    std::string agent_id;
    std::string agent_type;
    Timestamp ts;
    OptInt message_count;
    OptInt tool_call_count;
    OptInt total_input_tokens;
    OptInt total_output_tokens;
    OptInt total_cache_read_tokens;
    OptInt duration_ms;
    std::string project_path;
    OptText git_branch;
    std::string user_id;
    bool operator==(const Subagent&) const = default;
  };

  // One task, todo item or plan.
  struct Task {
    std::string session_id;
    std::string task_id;
    Timestamp ts;
    std::string source_type;
    std::string title;
    OptText description;
    OptText status;
    OptText priority;
    OptText blocks;
    OptText blocked_by;
    OptText project_path;
    std::string user_id;
    bool operator==(const Task&) const = default;
  };

  // The variant, in the fixed order of the tables (and of their topics).
  enum class Kind : std::uint8_t {
    Conversation,
    ToolCall,
    Session,
    DebugLog,
    Telemetry,
    FileEdit,
    Cost,
    Prompt,
    Activity,
    Subagent,
    Task,
  };
  static constexpr std::size_t kKindCount = 11;

  using Value = std::variant<Conversation, ToolCall, Session, DebugLog, Telemetry, FileEdit, Cost, Prompt,
                             Activity, Subagent, Task>;
  Value value;

  SessionRecord() = default;
  // A record of any variant converts implicitly, so readers can hand their typed records on as they are.
  template <typename T>
    requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, SessionRecord>)
  SessionRecord(T&& record) : value(std::forward<T>(record)) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(value.index()); }

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&value);
  }

  bool operator==(const SessionRecord&) const = default;
};

static_assert(std::variant_size_v<SessionRecord::Value> == SessionRecord::kKindCount);

// The two values of `agent_source`.
inline constexpr const char* kClaudeCodeSource = "claude_code";
inline constexpr const char* kCodexSource = "codex";

}  // namespace tw
