/*
 * Merges a call's request headers with its already parsed body into one context. All header reads
 * go through one helper that screens the value, so an unusable header falls back exactly as a
 * missing one does.
 */
#include "tidewright/src/hooks/hook_context.hpp"

#include <algorithm>

namespace tw {

namespace {

std::optional<std::string> header_text(const http::Headers& headers, std::string_view name) {
  const std::string* value = http::find_header(headers, name);
  if (value == nullptr) return std::nullopt;
  const bool visible_ascii = std::all_of(value->begin(), value->end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
  if (!visible_ascii) return std::nullopt;
  return *value;
}

}  // namespace

HookContext hook_context_from_headers(const http::Headers& headers, const HookEvent& event) {
  HookContext context;
  // An empty header still wins, because the optional holds a string: the id becomes "" and the
  // body's is not consulted.
  if (auto v = header_text(headers, "X-Claude-Session-Id")) {
    context.session_id = std::move(*v);
  } else if (event.session_id) {
    context.session_id = *event.session_id;
  }
  if (auto v = header_text(headers, "X-Claude-Project-Dir")) {
    context.project_dir = std::move(*v);
  } else if (event.cwd) {
    context.project_dir = *event.cwd;
  }
  // These have no counterpart in the body, so a missing or refused header leaves them empty.
  context.user_email = header_text(headers, "X-Claude-User-Email");
  context.account_uuid = header_text(headers, "X-Claude-Account-Uuid");
  context.org_uuid = header_text(headers, "X-Claude-Org-Uuid");
  return context;
}

}  // namespace tw
