/*
 * Decides the answers to hook requests in two stages. The head alone settles host, path, method
 * and content type, and yields either a finished response or the event name of the matched route.
 * In the second case the body is passed in with that name, parsed, turned into an event and
 * processed into records, which are offered to the shared queue. The queue's verdict reaches the
 * log but not the peer.
 */
#include "tidewright/src/hooks/hook_routes.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <string>

#include "platform/json/json_value.hpp"
#include "tidewright/src/hooks/hook_context.hpp"

namespace tw {

namespace {

struct HookRoute {
  std::string_view path;
  std::string_view event_name;
};

constexpr std::array<HookRoute, 7> kHookRoutes{{
    {"/hook/tool", "PostToolUse"},
    {"/hook/stop", "Stop"},
    {"/hook/prompt", "UserPromptSubmit"},
    {"/hook/session-start", "SessionStart"},
    {"/hook/session-end", "SessionEnd"},
    {"/hook/subagent-start", "SubagentStart"},
    {"/hook/subagent-stop", "SubagentStop"},
}};

constexpr std::string_view kHealthPath = "/health";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only names that can mean this machine, with our port, may reach the receiver: a web page that has
// rebound its own domain to 127.0.0.1 still sends its domain as the host.
bool is_allowed_host(const std::string* host, std::uint16_t port) {
  if (host == nullptr) return false;
  const std::string value = ascii_lower(*host);
  const std::string suffix = ":" + std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (value == std::string(name) + suffix) return true;
    // Clients leave the port out of `Host` when it is HTTP's default.
    if (port == 80 && value == name) return true;
  }
  return false;
}

// `application/json` or any `application/*+json`, parameters allowed.
bool is_json_content_type(const std::string* content_type) {
  if (content_type == nullptr) return false;
  std::string_view media = *content_type;
  // Without a semicolon `find` gives `npos` and the whole value is kept. "Application/JSON ;
  // charset=utf-8" is cut to "Application/JSON ", trimmed, lowered and then matched by its subtype
  // "json".
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  const std::string lowered = ascii_lower(media);
  const std::string_view m = lowered;
  constexpr std::string_view kApplication = "application/";
  if (!m.starts_with(kApplication)) return false;
  const std::string_view subtype = m.substr(kApplication.size());
  // The suffix alone is five characters, so "application/+json", with nothing before the plus, is
  // refused.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

http::Response empty_response(int status) { return http::Response{status, {}, {}}; }

http::Response method_not_allowed(std::string_view allow) {
  return http::Response{405, {{"allow", std::string(allow)}}, {}};
}

}  // namespace

HeadDecision decide_on_head(const http::RequestHead& head, std::uint16_t port) {
  if (!is_allowed_host(http::find_header(head.headers, "Host"), port)) {
    return {http::text_response(403, "Forbidden: the Host header does not name this machine"), {}};
  }
  const std::string_view path = head.path();
  if (path == kHealthPath) {
    if (head.method == "GET" || head.method == "HEAD") return {empty_response(200), {}};
    return {method_not_allowed("GET,HEAD"), {}};
  }
  for (const auto& route : kHookRoutes) {
    if (path != route.path) continue;
    if (head.method != "POST") return {method_not_allowed("POST"), {}};
    if (!is_json_content_type(http::find_header(head.headers, "Content-Type"))) {
      return {http::text_response(415, "Expected request with `Content-Type: application/json`"), {}};
    }
    // The view refers to a string literal in the route table, so it stays valid after the request
    // head is gone.
    return {std::nullopt, route.event_name};
  }
  return {empty_response(404), {}};
}

http::Response body_too_large() { return body_read_failed("length limit exceeded"); }

http::Response body_read_failed(std::string_view reason) {
  // The status hangs on this exact text, so it must stay the same as the one `body_too_large`
  // passes; any other reason gives 400.
  const int status = reason == "length limit exceeded" ? 413 : 400;
  return http::text_response(status, "Failed to buffer the request body: " + std::string(reason));
}

http::Response answer_hook_body(const HookState& state, const http::Headers& headers, std::string_view event_name,
                                std::string_view body) {
  auto document = plat::json::parse(body);
  if (!document) {
    return http::text_response(400, "Failed to parse the request body as JSON: " + document.error().message());
  }
  auto event = read_hook_event(*document);
  if (!event) {
    std::string text = "Failed to deserialize the JSON body into the target type: ";
    // The path is empty when the document as a whole does not fit, and then the message follows
    // directly.
    if (!event.error().path.empty()) text += event.error().path + ": ";
    text += event.error().message;
    return http::text_response(422, std::move(text));
  }
  handle_hook(state, headers, std::move(*event), event_name);
  return empty_response(200);
}

void handle_hook(const HookState& state, const http::Headers& headers, HookEvent event, std::string_view event_name) {
  // A name in the body wins over the route: "Stop" posted to /hook/tool is processed as a stop.
  // The name must be set before processing, which picks the kind of record by it.
  if (event.hook_event_name.empty()) event.hook_event_name = event_name;
  // Built before the event is moved into the processor, because it reads the body's session id and
  // directory.
  const HookContext context = hook_context_from_headers(headers, event);
  for (auto& record : state.processor->process_hook_event(std::move(event), context)) {
    switch (state.queue->try_push(std::move(record))) {
      case HookRecordQueue::Offer::Queued: break;
      case HookRecordQueue::Offer::Full:
        spdlog::warn("Hook record channel full, dropping record: {}", "no available capacity");
        break;
      case HookRecordQueue::Offer::Closed:
        spdlog::warn("Hook record channel full, dropping record: {}", "channel closed");
        break;
    }
  }
}

}  // namespace tw
