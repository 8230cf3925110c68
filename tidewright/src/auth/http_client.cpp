/*
 * Sends GET and POST requests over one reused libcurl handle and collects each answer in memory
 * under size and time limits. create loads the extra CA certificates, if there are some, and makes
 * the handle. get and post both go through send, which sets the options afresh, runs the blocking
 * transfer and turns a libcurl failure into a Network error. Meanwhile libcurl calls on_header and
 * on_body, which fill the Exchange on send's stack or refuse the answer. Handle, cookies and
 * certificates carry over between requests, so one client must not run two requests at once.
 */
#include "tidewright/src/auth/http_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "tidewright/src/config/credentials.hpp"

namespace tw {

namespace {

// libcurl's global setup has to come before the first handle, and the flag keeps it to a single
// run however many clients are created.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only text is folded, so prefix must already be lower case: "http/" matches "HTTP/1.1 200", while
// a prefix of "HTTP/" would match nothing.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The most header bytes one exchange may bring (interim answers included).
constexpr std::size_t kMaxHeaderBytes = std::size_t{256} << 10;

// State of one transfer, handed to both callbacks through their user pointer. A callback that
// stops the transfer fills refused first, because libcurl itself reports just a generic write
// error.
struct Exchange {
  HttpResponse response;
  std::size_t max_body_bytes = 0;
  std::size_t header_bytes = 0;
  // Why the transfer was stopped by us, if it was.
  std::optional<std::string> refused;
};

// Returning less than was given ends the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // Accepted chunks never take the body past the limit, so the subtraction cannot wrap, and
  // comparing with the room left avoids an overflowing sum. With a limit of 4194304 and 4194000
  // bytes held, a chunk of 304 fits and one of 305 is refused.
  if (n > ex->max_body_bytes - ex->response.body.size()) {
    ex->refused = fmt::format("the answer is larger than {} bytes", ex->max_body_bytes);
    return 0;
  }
  ex->response.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // libcurl calls this once per header line, status lines included, and the count is not reset
  // between interim and final answers.
  ex->header_bytes += size * count;
  if (ex->header_bytes > kMaxHeaderBytes) {
    ex->refused = fmt::format("the answer's headers are larger than {} bytes", kMaxHeaderBytes);
    return 0;
  }
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (starts_with_ci(line, "http/")) {
    // A new response (after an interim one): only the final response's cookies count.
    ex->response.set_cookies.clear();
  } else if (starts_with_ci(line, "set-cookie:")) {
    line.remove_prefix(11);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    ex->response.set_cookies.emplace_back(line);
  }
  // Reports the full length given, not that of the trimmed line, since libcurl takes a different
  // number as a failure.
  return size * count;
}

// Adds the chosen CA certificates to the store that already holds the system's roots.
CURLcode add_ca_certificates(CURL*, void* ssl_ctx, void* user) {
  // libcurl calls this while preparing a TLS context, before the handshake. The store takes its
  // own reference to a certificate, so the vector keeps its references for later connections.
  auto* certs = static_cast<std::vector<X509*>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* cert : *certs) {
    // A failed add leaves an entry in OpenSSL's error queue, which a later TLS call could mistake
    // for its own failure.
    if (X509_STORE_add_cert(store, cert) != 1) ERR_clear_error();  // already present
  }
  return CURLE_OK;
}

// The caller owns the returned certificates and must release them with X509_free.
plat::Result<std::vector<X509*>> read_pem_certificates(const std::filesystem::path& path) {
  auto data = plat::read_regular_file(path, kCaCertFileLimit);
  if (!data) return plat::fail(data.error().context(fmt::format("Failed to read CA certificate {}", path.string())));
  std::vector<X509*> certs;
  BIO* bio = BIO_new_mem_buf(data->data(), static_cast<int>(data->size()));
  if (bio == nullptr) return plat::fail("Out of memory reading the CA certificate");
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  BIO_free(bio);
  // The loop ends when a read finds no further certificate, and that queues an OpenSSL error even
  // after success.
  ERR_clear_error();
  if (certs.empty()) {
    return plat::fail(fmt::format("Failed to read CA certificate {}: no PEM certificate found", path.string()),
                      plat::ErrorKind::InvalidInput);
  }
  return certs;
}

}  // namespace

struct HttpClient::Impl {
  CURL* curl = nullptr;
  std::vector<X509*> ca_certs;
  bool insecure = false;
  std::size_t max_body_bytes = 0;
  std::chrono::seconds silence_limit{0};
  std::chrono::seconds answer_limit{0};
  ~Impl() {
    // The handle goes first because its options may still point at ca_certs.
    if (curl != nullptr) curl_easy_cleanup(curl);
    for (X509* c : ca_certs) X509_free(c);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it.
HttpClient::~HttpClient() = default;

plat::Result<std::unique_ptr<HttpClient>> HttpClient::create(const HttpClientOptions& options) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->insecure = options.insecure;
  impl->max_body_bytes = options.max_body_bytes;
  impl->silence_limit = options.silence_limit;
  impl->answer_limit = options.answer_limit;
  if (options.ca_cert_path) {
    auto certs = read_pem_certificates(*options.ca_cert_path);
    if (!certs) return plat::fail(certs.error());
    // From here on Impl's destructor frees the certificates, also when the handle cannot be
    // created.
    impl->ca_certs = std::move(*certs);
  }
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr) return plat::fail("Failed to create the HTTP client");
  // An empty file name switches the in-memory cookie store on.
  curl_easy_setopt(impl->curl, CURLOPT_COOKIEFILE, "");
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

plat::Result<HttpResponse> HttpClient::get(const std::string& url, const std::optional<std::string>& cookie) {
  return send("GET", url, std::nullopt, cookie);
}

plat::Result<HttpResponse> HttpClient::post(const std::string& url, const std::optional<std::string>& json_body,
                                            const std::optional<std::string>& cookie) {
  // send dereferences the body of a POST, so none becomes an empty string here.
  return send("POST", url, json_body ? json_body : std::optional<std::string>(std::string()), cookie);
}

plat::Result<HttpResponse> HttpClient::send(const char* method, const std::string& url,
                                            const std::optional<std::string>& body,
                                            const std::optional<std::string>& cookie) {
  CURL* curl = impl_->curl;
  // Puts the options back to their defaults but keeps open connections and stored cookies, so the
  // previous request's body and Exchange pointers do not reach this one.
  curl_easy_reset(curl);
  Exchange ex;
  ex.max_body_bytes = impl_->max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // keep the cookie store switched on
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx answer goes back to the caller as it is, with its own cookies.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "tidewright");
  // Silence bounded: while connecting (TLS handshake included), and while answering (fewer than one
  // byte a second over the whole limit).
  const long silence = static_cast<long>(impl_->silence_limit.count());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, silence);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, silence);
  // And the whole request bounded, against a server that sends a byte now and then.
  const long answer_limit = static_cast<long>(impl_->answer_limit.count());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, answer_limit);
  if (impl_->insecure) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  if (!impl_->ca_certs.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_ca_certificates);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &impl_->ca_certs);
  }
  curl_slist* headers = nullptr;
  // A header with nothing after the colon is left out: libcurl could otherwise announce a larger
  // POST with Expect: 100-continue and wait for an interim answer.
  headers = curl_slist_append(headers, "Expect:");
  if (std::string_view(method) == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The explicit size keeps libcurl from measuring the body with strlen. POSTFIELDS stores the
    // pointer without copying, so body must live until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    if (!body->empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  // The given Cookie header replaces the store's cookies for this request: the store is emptied
  // for it and refilled afterwards (keeping what this answer sets).
  std::vector<std::string> kept_cookies;
  if (cookie) {
    headers = curl_slist_append(headers, ("Cookie: " + *cookie).c_str());
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
      // The cookies come as lines in Netscape cookie-file format, which COOKIELIST accepts back
      // unchanged.
      for (curl_slist* c = list; c != nullptr; c = c->next) kept_cookies.emplace_back(c->data);
      curl_slist_free_all(list);
    }
    curl_easy_setopt(curl, CURLOPT_COOKIELIST, "ALL");
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const auto started = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(curl);
  const auto took = std::chrono::steady_clock::now() - started;
  // Detached before the list is freed, because libcurl holds the pointer, not a copy.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  for (const auto& line : kept_cookies) curl_easy_setopt(curl, CURLOPT_COOKIELIST, line.c_str());
  // rc is about the transfer alone: a 404 or 500 still gives CURLE_OK and reaches the caller as a
  // response.
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    // The most specific reason wins. With limits of 30 and 300 seconds, a timeout after 300
    // seconds is reported as an unfinished answer, one after 31 as silence.
    if (ex.refused) {
      detail = *ex.refused;
    } else if (rc == CURLE_OPERATION_TIMEDOUT && took >= impl_->answer_limit) {
      detail = fmt::format("the server did not finish its answer within {} seconds", answer_limit);
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      detail = fmt::format("the server sent nothing for {} seconds", silence);
    }
    return plat::fail(fmt::format("error sending request for url ({}): {}", url, detail), plat::ErrorKind::Network);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &ex.response.status);
  return std::move(ex.response);
}

}  // namespace tw
