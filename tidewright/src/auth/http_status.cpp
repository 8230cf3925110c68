/*
 * Turns a numeric status and an answer body into text for messages. status_text looks the number
 * up through reason_phrase, while quoted_body hands the body to the shared text helper with its
 * length limit.
 */
#include <fmt/format.h>

#include "platform/text/shown_text.hpp"
#include "tidewright/src/auth/http_client.hpp"

namespace tw {

// The views point at string literals, so they stay valid for the whole program.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string HttpResponse::status_text() const {
  const auto reason = reason_phrase(status);
  // An unlisted code is shown as the bare number, without a trailing space: 404 gives "404 Not
  // Found", 418 gives "418".
  if (reason.empty()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, reason);
}

std::string HttpResponse::quoted_body() const { return plat::shown_text(body, plat::kQuotedTextLimit); }

}  // namespace tw
