/*
 * Builds the JSON bodies and paths of the authentication API and sends them through the caller's
 * HttpClient. The CSRF token fetched first goes into the login or signup body, and the secret from
 * TOTP enrolment goes back with the code that verifies it. Calls that need one value or a plain
 * yes or no turn failures into messages; the others hand back the response, so their callers must
 * check its status themselves. Nothing is kept between calls.
 */
#include "tidewright/src/auth/auth_requests.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tidewright/src/auth/json_answer.hpp"

namespace tw {

namespace {

// Shared by login and signup. The replace handler matters for typed text: bytes that are not valid
// UTF-8 become the replacement character, where the default dump would throw.
std::string credentials_body(const std::string& email, const std::string& password, const std::string& csrf) {
  nlohmann::ordered_json j;
  j["email"] = email;
  j["password"] = password;
  j["csrf_token"] = csrf;
  j["turnstile_token"] = nullptr;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string encode_path_segment(std::string_view text) {
  std::string out;
  // Reads bytes as unsigned, so those above 0x7F format as two hex digits: "a/é" in UTF-8 becomes
  // "a%2F%C3%A9".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Fails with the client's error when no answer came, with the parser's error when the body cannot
// be read, and with a fixed message when the member is missing.
plat::Result<std::string> fetch_csrf_token(HttpClient& client, const std::string& base_url) {
  auto resp = client.get(base_url + "/auth/csrf");
  if (!resp) return plat::fail(resp.error());
  auto json = parse_answer(resp->body);
  if (!json) return plat::fail(json.error());
  auto token = string_member(*json, "csrf_token");
  if (!token) return plat::fail("Missing csrf_token");
  return *token;
}

plat::Result<HttpResponse> send_login(HttpClient& client, const std::string& base_url, const std::string& email,
                                      const std::string& password, const std::string& csrf_token) {
  return client.post(base_url + "/auth/email/login", credentials_body(email, password, csrf_token));
}

plat::Result<HttpResponse> send_signup(HttpClient& client, const std::string& base_url, const std::string& email,
                                       const std::string& password, const std::string& csrf_token) {
  return client.post(base_url + "/auth/email/signup", credentials_body(email, password, csrf_token));
}

plat::Result<std::string> enroll_totp(HttpClient& client, const std::string& base_url, const std::string& cookie) {
  auto resp = client.post(base_url + "/auth/api/mfa/enroll/totp", std::nullopt, cookie);
  if (!resp) return plat::fail(resp.error());
  // The status is checked before parsing, so a refusal is reported with the server's own body and
  // not as a JSON error.
  if (!resp->success()) return plat::fail("TOTP enrollment failed: " + resp->quoted_body());
  auto json = parse_answer(resp->body);
  if (!json) return plat::fail(json.error());
  auto secret = string_member(*json, "secret");
  if (!secret) return plat::fail("No secret in TOTP enrollment response");
  return *secret;
}

plat::Status verify_totp_enrollment(HttpClient& client, const std::string& base_url, const std::string& cookie,
                                    const std::string& code, const std::string& secret) {
  nlohmann::ordered_json body;
  body["method_type"] = "totp";
  body["code"] = code;
  body["secret"] = secret;
  auto resp = client.post(base_url + "/auth/api/mfa/verify-enrollment", body.dump(), cookie);
  if (!resp) return plat::fail(resp.error());
  if (!resp->success()) {
    return plat::fail(
        fmt::format("TOTP enrollment verification failed (status {}): {}", resp->status_text(), resp->quoted_body()));
  }
  return {};
}

// Sends only the code, unlike the enrolment check, which also returns the secret. The cookie ties
// the code to the login under way.
plat::Status verify_totp_login(HttpClient& client, const std::string& base_url, const std::string& cookie,
                               const std::string& code) {
  nlohmann::ordered_json body;
  body["code"] = code;
  auto resp = client.post(base_url + "/auth/api/mfa/verify/totp", body.dump(), cookie);
  if (!resp) return plat::fail(resp.error());
  if (!resp->success()) return plat::fail("TOTP login verification failed: " + resp->quoted_body());
  return {};
}

plat::Result<HttpResponse> accept_invite(HttpClient& client, const std::string& base_url, const std::string& cookie,
                                         const std::string& invite_id) {
  // Without the encoding, a "/" or "?" in the id would change which path is requested.
  return client.post(base_url + "/auth/api/invite/" + encode_path_segment(invite_id) + "/accept", std::nullopt,
                     cookie);
}

plat::Result<HttpResponse> list_topics(HttpClient& client, const std::string& base_url, const std::string& cookie) {
  return client.get(base_url + "/auth/api/topics", cookie);
}

plat::Result<HttpResponse> create_web_token(HttpClient& client, const std::string& base_url,
                                            const std::string& cookie, std::int64_t topic_id,
                                            const std::string& table_name, int hours) {
  nlohmann::ordered_json body;
  body["purpose"] = "ingest";
  body["topic_id"] = topic_id;
  body["hours"] = hours;
  // The topic is chosen by topic_id alone; the table name only labels the token, so claude_costs
  // gives "tw-claude_costs".
  body["name"] = "tw-" + table_name;
  return client.post(base_url + "/auth/api/web-tokens",
                     body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), cookie);
}

}  // namespace tw
