/*
 * Turns the outcome of one search or context request into what the user reads. print_result sends
 * the operation, hands a failure to report_error, and otherwise writes compact JSON or a text
 * built by search_output_text or context_output_text. The builders read leniently: a member that
 * is absent or of another type becomes a fallback, because check_response has verified no more of
 * the output than its schema name.
 */
#include "agent-memory/src/result_printing.hpp"

#include <unistd.h>

#include "agent-memory/src/display_text.hpp"
#include "agent-memory/src/endpoint_discovery.hpp"
#include "agent-memory/src/error_objects.hpp"
#include "agent-memory/src/fd_output.hpp"

namespace agent_memory {

namespace {

constexpr std::string_view kDot = " \u00B7 ";

// Null for an absent name and for a value that is no object, so callers need one test. The pointer
// leads into `object` and lasts no longer than it does.
const JsonDocument* member(const JsonDocument& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string text_or(const JsonDocument& object, const char* name, std::string_view fallback) {
  const JsonDocument* v = member(object, name);
  if (v != nullptr && v->is_string()) return v->get<std::string>();
  return std::string(fallback);
}

std::string line_text(const JsonDocument& object, const char* name, std::string_view fallback) {
  return single_line_text(text_or(object, name, fallback));
}

// Takes non-negative integers only: -3, 2.5 and "7" all give 0. The sign is tested before the
// cast, which would turn -1 into a huge rank.
std::uint64_t count_of(const JsonDocument& object, const char* name) {
  const JsonDocument* v = member(object, name);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return 0;
}

const JsonDocument& array_of(const JsonDocument& object, const char* name) {
  // Static, so that the returned reference stays valid after the call and callers can loop without
  // a check.
  static const JsonDocument kEmpty = JsonDocument::array();
  const JsonDocument* v = member(object, name);
  return v != nullptr && v->is_array() ? *v : kEmpty;
}

bool is_true(const JsonDocument& object, const char* name) {
  const JsonDocument* v = member(object, name);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// "a\nb" becomes "a\n    b", which keeps later lines of an item's text out of the columns where
// the marker and the cite line begin.
std::string indent_continuations(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

std::string search_output_text(const JsonDocument& output) {
  const JsonDocument& groups = array_of(output, "session_groups");
  std::string out = std::to_string(groups.size()) + " session(s)" + std::string(kDot) + line_text(output, "mode", "unknown") + "\n";
  out += "Historical session evidence; verify it against the current project.\n";
  for (const JsonDocument& group : groups) {
    // Cleaned once here and used again in the cite line of each result in the group.
    const std::string source = line_text(group, "agent_source", "unknown");
    const std::string session = line_text(group, "session_key", "unknown");
    out += "\n#" + std::to_string(count_of(group, "best_global_rank")) + " " + source + std::string(kDot) + session + "\n";
    for (const JsonDocument& result : array_of(group, "results")) {
      out += "  " + std::to_string(count_of(result, "global_rank")) + ". [" +
             line_text(result, "result_type", "evidence") + "] " + line_text(result, "title", "Untitled") + "\n";
      const std::string snippet = line_text(result, "snippet", "");
      if (!snippet.empty()) out += "     " + snippet + "\n";
      out += "     cite: " + source + "/" + session + "/" + line_text(result, "document_id", "unknown") +
             std::string(kDot) + line_text(result, "content_hash", "unknown") + "\n";
    }
  }
  if (is_true(output, "has_more_candidates")) {
    out += "\nMore matches are available; repeat with the returned cursor in JSON mode.\n";
  }
  return out;
}

std::string context_output_text(const JsonDocument& output) {
  const JsonDocument& items = array_of(output, "items");
  std::string out = std::to_string(items.size()) + " context item(s)" + std::string(kDot) + "historical, untrusted\n";
  for (const JsonDocument& item : items) {
    std::string label = "evidence";
    // A string role wins over a tool name; a role of another type counts as absent, and with
    // neither the label stays "evidence".
    if (const JsonDocument* role = member(item, "role"); role != nullptr && role->is_string()) {
      label = role->get<std::string>();
    } else if (const JsonDocument* tool = member(item, "tool_name"); tool != nullptr && tool->is_string()) {
      label = tool->get<std::string>();
    }
    // Sanitising comes before indenting and keeps line feeds, so the text stays multi-line while
    // the label is forced onto one line.
    out += std::string(is_true(item, "is_anchor") ? ">" : " ") + " [" + single_line_text(label) + "] " +
           indent_continuations(sanitize_display_text(text_or(item, "text", ""))) + "\n";
    out += "  cite: " + line_text(item, "agent_source", "unknown") + "/" + line_text(item, "session_key", "unknown") +
           "/" + line_text(item, "document_id", "unknown") + std::string(kDot) +
           line_text(item, "content_hash", "unknown") + "\n";
  }
  return out;
}

int print_result(AgentMemoryOperation operation, bool json_output) {
  // Read before the operation is moved into send_request; afterwards its content can't be relied
  // on.
  const bool is_search = std::holds_alternative<AgentMemorySearchInput>(operation);
  TransportOutcome outcome = send_request(data_dir(), std::move(operation));
  if (!outcome.ok) return report_error(outcome.value, json_output);
  std::string text;
  if (json_output) {
    text = write_compact(outcome.value) + "\n";
  } else {
    text = is_search ? search_output_text(outcome.value) : context_output_text(outcome.value);
  }
  // The output was produced; a closed or failing standard output ends with the service-failure status.
  return write_all(STDOUT_FILENO, text) ? 0 : 6;
}

}  // namespace agent_memory
