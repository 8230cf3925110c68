#pragma once
// The one HTTP client of a setup run: a cookie store shared by every request, the system's root
// certificates plus an optional extra CA, and certificate and host-name checks that only the
// insecure switch turns off. Redirects are not followed. What a server may send is bounded: an
// answer's body and headers have a size no real answer reaches, and a server that sends nothing for
// the silence limit (while connecting or answering), or has not answered within the answer limit, is
// given up on.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.hpp"

namespace tw {

struct HttpResponse {
  long status = 0;
  std::string body;
  // Every set-cookie header value, in the order received.
  std::vector<std::string> set_cookies;

  bool success() const { return status >= 200 && status <= 299; }
  // "404 Not Found"
  std::string status_text() const;
  // The body as one of our messages quotes it: on one line, control characters escaped, cut.
  std::string quoted_body() const;
};

struct HttpClientOptions {
  std::optional<std::filesystem::path> ca_cert_path;
  bool insecure = false;
  // The longest an answer's body may be; a longer one fails the request.
  std::size_t max_body_bytes = std::size_t{4} << 20;
  // How long the server may send nothing, while the connection is made or while it answers.
  std::chrono::seconds silence_limit{30};
  // How long a request may take in all, however steadily the server trickles its answer.
  std::chrono::seconds answer_limit{300};
};

class HttpClient {
 public:
  // Reads the CA file now: an unreadable file, or one without a PEM certificate, is an error.
  static plat::Result<std::unique_ptr<HttpClient>> create(const HttpClientOptions& options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // With `cookie` the request carries exactly that Cookie header instead of the store's cookies.
  plat::Result<HttpResponse> get(const std::string& url, const std::optional<std::string>& cookie = {});
  // POST with a JSON body (application/json), or with an empty body when `json_body` is none.
  plat::Result<HttpResponse> post(const std::string& url, const std::optional<std::string>& json_body,
                                  const std::optional<std::string>& cookie = {});

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  plat::Result<HttpResponse> send(const char* method, const std::string& url,
                                  const std::optional<std::string>& json_body, const std::optional<std::string>& cookie);
  std::unique_ptr<Impl> impl_;
};

// The reason phrase of a status code ("Not Found"), empty for an unknown one.
std::string_view reason_phrase(long status);

}  // namespace tw
