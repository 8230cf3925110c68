/*
 * Gives a failure message its code, wraps both in an error object, and turns the code of such an
 * object back into an exit status when it is reported. The choice of code rests on the message
 * text, so changing a message can change the status a command returns.
 */
#include "agent-memory/src/error_objects.hpp"

#include <unistd.h>

#include <array>
#include <utility>

#include "agent-memory/src/display_text.hpp"
#include "agent-memory/src/fd_output.hpp"

namespace agent_memory {

namespace {

std::string_view code_for(std::string_view message) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kCodes{{
      {kInvalidEndpoint, "service_unavailable"},
      {kInvalidCredential, "service_unavailable"},
      {kUnsupportedVersion, "service_unavailable"},
      {kInvalidResponse, "service_unavailable"},
      {kResponseTooLarge, "service_unavailable"},
      {kRequestTooLarge, "size_limit"},
  }};
  // Exact matches go first, as these texts lack the word searched for below. kAppUnavailable is
  // absent from the table because that search catches it.
  for (const auto& [known, code] : kCodes) {
    if (message == known) return code;
  }
  if (message.find("unavailable") != std::string_view::npos) return "service_unavailable";
  return "invalid_request";
}

std::string member_text(const JsonDocument& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  // A missing or non-string member reads as empty, so an object without a usable code ends in
  // status 6.
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

JsonDocument error_object(std::string_view message) {
  JsonDocument out = JsonDocument::object();
  out["schema_version"] = std::string(kErrorSchema);
  out["code"] = std::string(code_for(message));
  out["message"] = std::string(message);
  return out;
}

int exit_status_for_code(std::string_view code) {
  if (code == "invalid_request" || code == "size_limit") return 4;
  if (code == "evidence_changed" || code == "generation_changed") return 5;
  if (code == "service_starting" || code == "service_unavailable" || code == "index_unavailable") return 3;
  return 6;
}

int report_error(const JsonDocument& error, bool json_output) {
  // JSON mode writes the whole object, while text mode shows only the message.
  std::string text = json_output ? write_compact(error) : sanitize_display_text(member_text(error, "message"));
  text += '\n';
  // A failed write to standard error leaves nothing else to tell; the status still says what happened.
  (void)write_all(STDERR_FILENO, text);
  return exit_status_for_code(member_text(error, "code"));
}

}  // namespace agent_memory
