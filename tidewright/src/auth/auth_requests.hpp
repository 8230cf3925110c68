#pragma once
// The requests of the server's authentication API. `base_url` is the server URL as typed; every path
// is appended to it unchanged. A request that acts for the logged-in account sends the session
// cookie verbatim as its Cookie header.

#include <cstdint>
#include <string>

#include "platform/error/error.hpp"
#include "tidewright/src/auth/http_client.hpp"

namespace tw {

// GET /auth/csrf: the answer's string `csrf_token`, else "Missing csrf_token".
plat::Result<std::string> fetch_csrf_token(HttpClient& client, const std::string& base_url);

// POST /auth/email/login and /auth/email/signup with e-mail, password, CSRF token and a null
// turnstile token. The answer is returned as it came.
plat::Result<HttpResponse> send_login(HttpClient& client, const std::string& base_url, const std::string& email,
                                      const std::string& password, const std::string& csrf_token);
plat::Result<HttpResponse> send_signup(HttpClient& client, const std::string& base_url, const std::string& email,
                                       const std::string& password, const std::string& csrf_token);

// POST /auth/api/mfa/enroll/totp: the base32 secret.
plat::Result<std::string> enroll_totp(HttpClient& client, const std::string& base_url, const std::string& cookie);

// POST /auth/api/mfa/verify-enrollment with the current code and the enrolled secret.
plat::Status verify_totp_enrollment(HttpClient& client, const std::string& base_url, const std::string& cookie,
                                    const std::string& code, const std::string& secret);

// POST /auth/api/mfa/verify/totp: any 2xx answer is success.
plat::Status verify_totp_login(HttpClient& client, const std::string& base_url, const std::string& cookie,
                               const std::string& code);

// POST /auth/api/invite/{id}/accept, the id percent-encoded as one path segment.
plat::Result<HttpResponse> accept_invite(HttpClient& client, const std::string& base_url, const std::string& cookie,
                                         const std::string& invite_id);

// GET /auth/api/topics.
plat::Result<HttpResponse> list_topics(HttpClient& client, const std::string& base_url, const std::string& cookie);

// POST /auth/api/web-tokens: an ingest token for one topic, valid `hours`, named "tw-<table>".
plat::Result<HttpResponse> create_web_token(HttpClient& client, const std::string& base_url,
                                            const std::string& cookie, std::int64_t topic_id,
                                            const std::string& table_name, int hours = 8760);

// Percent-encodes everything but the unreserved characters, so the text is one path segment.
std::string encode_path_segment(std::string_view text);

}  // namespace tw
