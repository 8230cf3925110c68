/*
 * Performs signed HEAD, ranged GET and PUT requests on S3 objects over libcurl and turns each
 * outcome into a value or an S3Failure. A public call prepares an Exchange and gives it to
 * Request::run(), which works out the address and repeats once() under one shared deadline. once()
 * signs, configures a curl handle, hands it to the runtime and blocks until the completion
 * callback fires. Meanwhile curl's callbacks fill the same Exchange, which classify() then judges.
 * The Exchange must therefore stay at one address for the length of a transfer.
 */
#include "platform/s3/s3_client.hpp"

#include <charconv>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "platform/s3/curl_library.hpp"
#include "platform/s3/s3_address.hpp"
#include "platform/s3/sigv4.hpp"

namespace plat::s3 {

// Filled by the S3Client constructor and read by the requests afterwards. When setup_error is set,
// the endpoint may be unfilled, so the error has to be checked before the endpoint is used.
struct S3Client::Shared {
  std::shared_ptr<S3Runtime> runtime;
  ClientConfig config;
  Endpoint endpoint;
  std::string ca_blob;  // system roots and AWS_CA_BUNDLE; empty: curl's defaults
  std::optional<std::string> setup_error;
};

namespace {

using Clock = std::chrono::steady_clock;
// Cap on how much of an error answer is kept for finding its code and message.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;

// Absent when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Accepts digits alone over the full length: empty text, a sign, a space, trailing characters and
// values beyond 64 bits all give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters, since std::tolower() is undefined for negative values other
  // than EOF.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Decodes in a single pass, so text produced by one entity is not decoded again: "&amp;lt;"
// becomes "&lt;", not "<". An ampersand that starts none of the five names, as in "&#10;", is kept
// as it stands.
std::string xml_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    static const std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (const auto& [name, c] : entities) {
      if (s.substr(i, name.size()) == name) {
        out.push_back(c);
        // The loop's own increment steps over the last character of the entity.
        i += name.size() - 1;
        done = true;
        break;
      }
    }
    if (!done) out.push_back('&');
  }
  return out;
}

// The text of the first <tag> element of an error document; absent when there is none.
std::optional<std::string> xml_element(std::string_view body, std::string_view tag) {
  // Matches the bare tag, so an element written with attributes is not found.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const auto b = body.find(open);
  if (b == std::string_view::npos) return std::nullopt;
  const auto e = body.find(close, b + open.size());
  if (e == std::string_view::npos) return std::nullopt;
  return xml_unescape(body.substr(b + open.size(), e - b - open.size()));
}

// Stands in for the service's own code when the error body has none, as after a HEAD request. A
// status outside the list, such as 418, becomes "HTTP418".
std::string code_of_status(long status) {
  switch (status) {
    case 301: return "PermanentRedirect";
    case 302: return "Found";
    case 304: return "NotModified";
    case 307: return "TemporaryRedirect";
    case 400: return "BadRequest";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 412: return "PreconditionFailed";
    case 416: return "InvalidRange";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 502: return "BadGateway";
    case 503: return "ServiceUnavailable";
    case 504: return "GatewayTimeout";
    default: return "HTTP" + std::to_string(status);
  }
}

S3Failure failure(FailureClass cls, std::string cause) {
  S3Failure f;
  f.cls = cls;
  f.causes.push_back(std::move(cause));
  return f;
}

enum class Op { Head, GetRange, Put };

// One HTTP exchange on the runtime; filled by curl's callbacks on the worker thread and read by the
// caller once the transfer has ended.
struct Exchange {
  Op op = Op::Head;
  // Set for ranged reads and null for the other operations; it points at the caller's range, which
  // outlives the blocking call.
  const RangeRead* range = nullptr;
  std::span<const std::uint8_t> upload;
  std::size_t upload_pos = 0;
  std::chrono::milliseconds idle_limit{10000};
  // The end of the call's budget: the transfer is abandoned when it comes, whatever still moves.
  Clock::time_point deadline = Clock::time_point::max();

  long status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;
  // Set at the blank line that ends a final head (status 200 or more). classify() uses it to tell
  // a failure before the answer from one in the middle of it.
  bool head_done = false;
  bool body_started = false;
  std::vector<std::uint8_t> body;
  std::string error_body;
  std::optional<S3Failure> verdict;  // our own check refused the answer
  bool out_of_memory = false;        // a callback could not keep what arrived
  bool idle_expired = false;
  bool budget_expired = false;
  // Starts at -1 so that the first progress report, even one of zero bytes, counts as activity and
  // restarts the idle clock.
  curl_off_t last_total = -1;
  Clock::time_point last_activity = Clock::now();
  // curl writes into this buffer by address during the transfer; the completion callback copies it
  // to error_text.
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string error_text;
  CURLcode code = CURLE_OK;

  // Absent both when the header is missing and when it is not a plain number; classify() separates
  // the two cases for HEAD.
  std::optional<std::uint64_t> content_length() const {
    auto it = headers.find("content-length");
    if (it == headers.end()) return std::nullopt;
    return parse_u64(it->second);
  }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }

  // Checks the head of a ranged answer; a refusal stops the transfer.
  void check_range_head() {
    const RangeRead& r = *range;
    const std::uint64_t want = r.end - r.start;
    const auto length = content_length();
    // Records the refusal together with what the server sent. The header callback then sees the
    // verdict and stops the transfer.
    auto wrong = [&] {
      S3Failure f = failure(FailureClass::WrongLength,
                            "status " + std::to_string(status) + ", Content-Range \"" + header("content-range") +
                                "\", Content-Length \"" + header("content-length") + "\"");
      f.received = length.value_or(0);
      verdict = std::move(f);
    };
    // An empty expected tag switches this check off. It comes before the length checks so that a
    // replaced object is reported as changed rather than as a wrong length.
    if (!r.etag.empty() && header("etag") != r.etag) {
      verdict = failure(FailureClass::ObjectChanged, "entity tag " + header("etag") + ", opened as " + r.etag);
      return;
    }
    if (status == 206) {
      const std::string cr = header("content-range");
      // HTTP ranges include their last byte while RangeRead excludes its end: start 100 and end
      // 200 require "bytes 100-199/".
      const std::string prefix = "bytes " + std::to_string(r.start) + "-" + std::to_string(r.end - 1) + "/";
      if (cr.rfind(prefix, 0) != 0) return wrong();
      const std::string_view total = std::string_view(cr).substr(prefix.size());
      // An object_length of 0 skips the comparison of totals. Otherwise a total of "*" is refused
      // too, since it does not parse as a number.
      if (r.object_length > 0 && parse_u64(total) != r.object_length) return wrong();
    } else if (status == 200) {
      // Status 200 means the server sent the whole object, which is acceptable when the range
      // covers exactly that.
      if (r.start != 0 || r.end != r.object_length) return wrong();
    } else {
      return wrong();
    }
    // A missing Content-Length passes here; the size of the body is still checked as it arrives
    // and again in classify().
    if (length && *length != want) return wrong();
    // An allocation failure here is caught in on_header() and reported as out of memory.
    body.reserve(want);
  }

  // Callbacks run inside curl: nothing may unwind through it.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    try {
      return header_line(*static_cast<Exchange*>(self), data, size * n);
    } catch (...) {
      static_cast<Exchange*>(self)->out_of_memory = true;
      return 0;
    }
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    try {
      return body_bytes(*static_cast<Exchange*>(self), data, size * n);
    } catch (...) {
      static_cast<Exchange*>(self)->out_of_memory = true;
      return 0;
    }
  }

  static std::size_t header_line(Exchange& x, char* data, std::size_t bytes) {
    std::string_view line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) {
      // An interim answer such as 100 has a head of its own, so each status line discards the
      // headers gathered before it.
      x.headers.clear();
      x.reason.clear();
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        const auto sp2 = line.find(' ', sp + 1);
        // "HTTP/1.1 206 Partial Content" gives status 206 and reason "Partial Content". A status
        // that does not parse becomes 0, which classify() treats as a service failure.
        x.status = static_cast<long>(parse_u64(line.substr(sp + 1, sp2 - sp - 1)).value_or(0));
        if (sp2 != std::string_view::npos) x.reason = trim(line.substr(sp2 + 1));
      }
      return bytes;
    }
    if (trim(line).empty()) {
      // The blank line after a 1xx head ends an interim answer, so the final head is still
      // awaited.
      if (x.status >= 200) {
        x.head_done = true;
        if (x.op == Op::GetRange && x.status < 300) {
          x.check_range_head();
          // Returning fewer bytes than were offered makes curl abort. The verdict takes precedence
          // over the curl error that follows.
          if (x.verdict) return 0;
        }
      }
      return bytes;
    }
    const auto colon = line.find(':');
    // Names are stored in lower case because HTTP header names ignore case; a repeated header
    // keeps its last value.
    if (colon != std::string_view::npos) x.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    return bytes;
  }

  static std::size_t body_bytes(Exchange& x, char* data, std::size_t bytes) {
    if (x.status >= 300 || x.status < 200) {
      // With 65,000 bytes already kept, room is 536. The full count is returned even when text is
      // dropped, since a short count would abort the transfer and lose the status-based handling.
      const std::size_t room = kErrorBodyLimit - std::min(kErrorBodyLimit, x.error_body.size());
      x.error_body.append(data, std::min(room, bytes));
      return bytes;
    }
    x.body_started = true;
    if (x.op == Op::GetRange) {
      const std::uint64_t want = x.range->end - x.range->start;
      // Checked before the insert, so the body never grows beyond the requested length even if the
      // server announced no length.
      if (x.body.size() + bytes > want) {
        // Receiving stops past the asked length.
        S3Failure f = failure(FailureClass::WrongLength, "the body is longer than the range");
        f.received = x.body.size() + bytes;
        x.verdict = std::move(f);
        return 0;
      }
    }
    x.body.insert(x.body.end(), reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + bytes);
    return bytes;
  }

  // Copies the next piece of the upload into curl's buffer. Returning 0 once everything is sent
  // marks the end of the data. Each attempt has a fresh Exchange, so a retry starts again at
  // position 0.
  static std::size_t on_upload(char* data, std::size_t size, std::size_t n, void* self) {
    auto& x = *static_cast<Exchange*>(self);
    const std::size_t room = std::min(size * n, x.upload.size() - x.upload_pos);
    std::memcpy(data, x.upload.data() + x.upload_pos, room);
    x.upload_pos += room;
    return room;
  }

  // curl calls this regularly even when nothing moves, which is what lets a stalled transfer be
  // noticed. A non-zero return aborts it, and the flag set beforehand tells classify() why.
  static int on_progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto& x = *static_cast<Exchange*>(self);
    const auto now = Clock::now();
    if (now >= x.deadline) {
      x.budget_expired = true;
      return 1;
    }
    if (dlnow + ulnow != x.last_total) {
      x.last_total = dlnow + ulnow;
      x.last_activity = now;
      return 0;
    }
    if (now - x.last_activity > x.idle_limit) {
      x.idle_expired = true;
      return 1;
    }
    return 0;
  }
};

// No failure means success; retryable has a meaning only alongside a failure.
struct Attempt {
  std::optional<S3Failure> failure;
  bool retryable = false;
};

// Carries one operation through its attempts. It holds references and views into the client and
// the caller's arguments, so it must not outlive the call that creates it.
class Request {
 public:
  Request(const S3Client::Shared& shared, Op op, std::string_view bucket, std::string_view key)
      : shared_(shared), op_(op), bucket_(bucket), key_(key) {}

  // Sends the request, with retries, and leaves the last exchange in `exchange`.
  std::optional<S3Failure> run(Exchange& exchange) {
    if (shared_.setup_error) return failure(FailureClass::ConstructionFailure, *shared_.setup_error);
    if (bucket_.empty()) return failure(FailureClass::ConstructionFailure, "the bucket name is empty");
    if (key_.empty()) return failure(FailureClass::ConstructionFailure, "the object key is empty");
    if (exchange.range != nullptr && exchange.range->start > exchange.range->end) {
      return failure(FailureClass::ConstructionFailure, "the range starts after its end");
    }
    const ObjectAddress address = locate_object(shared_.endpoint, shared_.config.force_path_style, bucket_, key_);
    const int attempts = std::max(1, shared_.config.max_attempts);
    // One deadline covers every attempt and the pauses between them, so retries cannot stretch the
    // call beyond its budget.
    const auto deadline = Clock::now() + shared_.config.call_budget;
    std::optional<S3Failure> last;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      Exchange fresh;
      fresh.op = exchange.op;
      fresh.range = exchange.range;
      fresh.upload = exchange.upload;
      fresh.deadline = deadline;
      // A later attempt waits no longer than the budget leaves (at least a second), and none starts
      // once the budget is spent.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The first attempt is exempt: leaving the loop before any attempt would return an empty
      // failure, which callers read as success.
      if (attempt > 1 && left.count() <= 0) break;
      // With an idle timeout of 10,000 ms and 2,000 ms of budget left, a second attempt gets an
      // idle limit of 2,000 ms.
      fresh.idle_limit = std::min(shared_.config.idle_timeout,
                                  attempt == 1 ? shared_.config.idle_timeout : std::max(left, std::chrono::milliseconds(1000)));
      // Replacing the whole exchange drops the headers, partial body and flags of the previous
      // attempt. It has to happen before once(), which gives curl the exchange's address.
      exchange = std::move(fresh);
      Attempt a = once(address, exchange);
      if (!a.failure) return std::nullopt;
      last = std::move(a.failure);
      if (!a.retryable || attempt == attempts) break;
      const auto pause = backoff(attempt);
      // A pause that would use up the budget is not begun; the last failure is returned at once.
      if (Clock::now() + pause >= deadline) break;
      std::this_thread::sleep_for(pause);
    }
    return last;
  }

 private:
  // Picks a random pause between zero and a ceiling that doubles per attempt. With a base of 100
  // ms and a cap of 1,000 ms the ceilings are 100, 200, 400, 800 and then 1,000. The shift stops
  // at 20 to bound its growth.
  std::chrono::milliseconds backoff(int attempt) const {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const auto base = shared_.config.initial_backoff.count();
    const auto cap = shared_.config.max_backoff.count();
    const long long ceiling = std::min<long long>(cap, base << std::min(attempt - 1, 20));
    if (ceiling <= 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(std::uniform_int_distribution<long long>(0, ceiling)(rng));
  }

  // Makes one attempt from signing to verdict. The date and signature are made anew each time, so
  // a retry after a pause does not carry an old timestamp.
  Attempt once(const ObjectAddress& address, Exchange& x) {
    const auto& config = shared_.config;
    const Credentials& credentials = *config.credentials;
    const std::string date = amz_date(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
    const std::string payload_hash = op_ == Op::Put ? sha256_hex(x.upload) : std::string(kEmptyPayloadHash);

    SigningRequest sr;
    sr.method = op_ == Op::Head ? "HEAD" : op_ == Op::Put ? "PUT" : "GET";
    sr.canonical_uri = address.canonical_uri;
    sr.payload_hash = payload_hash;
    sr.region = config.region;
    sr.amz_date = date;
    // Every header signed here is also put in curl's list below. A header that was signed but sent
    // differently would make the service reject the signature.
    sr.headers = {{"host", address.host_header}, {"x-amz-content-sha256", payload_hash}, {"x-amz-date", date}};
    if (credentials.session_token) sr.headers.emplace_back("x-amz-security-token", credentials.session_token->expose());
    if (op_ == Op::GetRange) {
      // The range is not empty at this point, because get_object_range() answers empty ranges
      // itself and run() refuses reversed ones. Start 0 and end 10 become "bytes=0-9".
      sr.headers.emplace_back("range", "bytes=" + std::to_string(x.range->start) + "-" + std::to_string(x.range->end - 1));
      if (!x.range->etag.empty()) sr.headers.emplace_back("if-match", x.range->etag);
    }
    const std::string authorization = authorization_header(sr, credentials);

    curl_slist* list = nullptr;
    // The signature is already computed, so the values can be wiped as they are copied;
    // slist_append() keeps its own copy of each line.
    for (auto& [name, value] : sr.headers) {
      std::string line = name + ": " + value;
      list = curl().slist_append(list, line.c_str());
      wipe_string(line);
      wipe_string(value);
    }
    list = curl().slist_append(list, ("authorization: " + authorization).c_str());
    // A name with nothing after the colon tells curl to leave out a header it would otherwise add
    // by itself.
    list = curl().slist_append(list, "Expect:");
    list = curl().slist_append(list, "Content-Type:");

    CURL* easy = curl().easy_init();
    if (easy == nullptr || list == nullptr) {
      if (easy) curl().easy_cleanup(easy);
      free_headers(list);
      return {failure(FailureClass::ConstructionFailure, "could not allocate the transfer"), false};
    }
    curl().easy_setopt(easy, CURLOPT_URL, address.url.c_str());
    // Keeps curl from collapsing "/../" or "/./" in a key, which would change the path after it
    // was signed.
    curl().easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(easy, CURLOPT_PROXY, "");
    curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!shared_.ca_blob.empty()) {
      // curl reads the certificates in place, so ca_blob must stay unchanged until the handle is
      // cleaned up.
      curl_blob blob{const_cast<char*>(shared_.ca_blob.data()), shared_.ca_blob.size(), CURL_BLOB_NOCOPY};
      curl().easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::min(config.connect_timeout, x.idle_limit).count()));
    // The whole transfer ends with the call's budget; the progress callback checks it as well.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(x.deadline - Clock::now());
    // Rounded up and kept at 1 or more, because curl takes a timeout of 0 as no limit.
    curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left.count())));
    // Whole seconds: curl measures the speed once a second.
    curl().easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, config.low_speed_bytes);
    // Rounds up to seconds: 1,500 ms becomes 2 and 10,000 ms stays 10, so a limit below one second
    // does not turn into 0.
    curl().easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>((x.idle_limit.count() + 999) / 1000));
    curl().easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl().easy_setopt(easy, CURLOPT_USERAGENT, "vesperline-s3/1");
    curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl().easy_setopt(easy, CURLOPT_HEADERDATA, &x);
    curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    curl().easy_setopt(easy, CURLOPT_WRITEDATA, &x);
    curl().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
    curl().easy_setopt(easy, CURLOPT_XFERINFODATA, &x);
    curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, x.errbuf);
    if (op_ == Op::Head) {
      curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (op_ == Op::Put) {
      curl().easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl().easy_setopt(easy, CURLOPT_READFUNCTION, &Exchange::on_upload);
      curl().easy_setopt(easy, CURLOPT_READDATA, &x);
      curl().easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(x.upload.size()));
    }

    std::promise<void> ended;
    auto wait = ended.get_future();
    // The callback refers to locals of this frame, which the wait below keeps alive. set_value()
    // must come last: once it has run, this method may return and those locals are gone.
    shared_.runtime->start_transfer(easy, [&x, &ended, easy](CURLcode code) {
      x.code = code;
      x.error_text = x.errbuf[0] != '\0' ? std::string(x.errbuf) : std::string(curl().easy_strerror(code));
      curl().easy_cleanup(easy);
      ended.set_value();
    });
    wait.wait();
    // Freed after the handle's cleanup, since curl uses the list without copying it.
    free_headers(list);
    return classify(x);
  }

  // The header lines may hold the session token.
  static void free_headers(curl_slist* list) {
    // The text is wiped before the nodes are released; a null list is simply passed over.
    for (curl_slist* l = list; l != nullptr; l = l->next) wipe_bytes(l->data, std::strlen(l->data));
    curl().slist_free_all(list);
  }

  // Order decides the outcome: our own refusal first, then lack of memory, the spent budget,
  // curl's errors and finally the HTTP status. An abort from a callback also shows up as a curl
  // error, so the more exact causes must be tested before it.
  Attempt classify(Exchange& x) const {
    if (x.verdict) return {std::move(x.verdict), false};
    if (x.out_of_memory) {
      return {failure(x.head_done ? FailureClass::StreamingError : FailureClass::ResponseError,
                      "out of memory while receiving the answer"),
              false};
    }
    // curl counts whole milliseconds from its own start: its end of the budget may come a moment early.
    if (x.code != CURLE_OK && (x.budget_expired || Clock::now() + std::chrono::milliseconds(5) >= x.deadline)) {
      return {failure(FailureClass::Timeout, "the call did not end within its budget of " +
                                                 std::to_string(shared_.config.call_budget.count()) + " ms"),
              false};
    }
    if (x.code != CURLE_OK) {
      const std::string cause = x.idle_expired
                                    ? "no data sent or received for " + std::to_string(x.idle_limit.count()) + " ms"
                                    : x.error_text;
      // The body broke off after a successful head; this is reported without another attempt.
      if (x.head_done && x.status >= 200 && x.status < 300) {
        return {failure(FailureClass::StreamingError, cause), false};
      }
      // The server had already answered with an error, so its status says more than the broken
      // transfer and decides whether to retry.
      if (x.head_done && x.status >= 300) return service_failure(x);
      if (x.idle_expired || x.code == CURLE_OPERATION_TIMEDOUT) return {failure(FailureClass::Timeout, cause), true};
      switch (x.code) {
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_TOO_MANY_REDIRECTS:
          return {failure(FailureClass::ResponseError, cause), false};
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_FAILED_INIT:
        case CURLE_OUT_OF_MEMORY:
          return {failure(FailureClass::ConstructionFailure, cause), false};
        default:
          // What remains, such as a failed connection or name lookup, is treated as passing
          // trouble and may be tried again.
          return {failure(FailureClass::DispatchFailure, cause), true};
      }
    }
    // Redirects are not followed, so a 3xx status counts as a failure as well.
    if (x.status >= 300 || x.status < 200) return service_failure(x);
    if (op_ == Op::GetRange) {
      const std::uint64_t want = x.range->end - x.range->start;
      // Catches a short body that curl accepted as complete, which can happen when the answer gave
      // no length.
      if (x.body.size() != want) {
        S3Failure f = failure(FailureClass::WrongLength, "the body is shorter than the range");
        f.received = x.body.size();
        return {std::move(f), false};
      }
    }
    if (op_ == Op::Head && x.headers.count("content-length") && !x.content_length()) {
      return {failure(FailureClass::ResponseError, "invalid Content-Length \"" + x.header("content-length") + "\""),
              false};
    }
    return {};
  }

  Attempt service_failure(const Exchange& x) const {
    // A 412 to a request that sent If-Match means the object was replaced since its tag was read;
    // trying again would not help.
    if (op_ == Op::GetRange && x.status == 412 && !x.range->etag.empty()) {
      return {failure(FailureClass::ObjectChanged, "the entity tag no longer matches (HTTP 412)"), false};
    }
    S3Failure f;
    f.cls = FailureClass::ServiceError;
    f.status = static_cast<int>(x.status);
    // The error document is preferred; the status, the reason phrase and the response header fill
    // in whatever it lacks.
    f.code = xml_element(x.error_body, "Code").value_or(code_of_status(x.status));
    std::string message = xml_element(x.error_body, "Message").value_or(x.reason.empty() ? "(no message)" : x.reason);
    f.request_id = xml_element(x.error_body, "RequestId").value_or(x.header("x-amz-request-id"));
    f.causes.push_back(f.code + ": " + message + " (HTTP " + std::to_string(x.status) + ")");
    if (!f.request_id.empty()) f.causes.push_back("request id " + f.request_id);
    // Throttling and server errors may pass, so 429 and 500 upwards are retried; 403 or 404 would
    // be the same again.
    const bool retry = x.status == 429 || x.status >= 500;
    return {std::move(f), retry};
  }

  const S3Client::Shared& shared_;
  Op op_;
  std::string_view bucket_;
  std::string_view key_;
};

// Prefers the certificate file that the loaded libcurl names as its default, and uses a fixed path
// when curl names none or could not be loaded.
std::string system_ca_file() {
  const auto& lib = process_curl();
  const curl_version_info_data* info = lib ? lib->version_info(CURLVERSION_NOW) : nullptr;
  if (info != nullptr && info->cainfo != nullptr) return info->cainfo;
  return "/etc/ssl/certs/ca-certificates.crt";
}

}  // namespace

// Does not report configuration errors itself: the first one found is stored, and each request
// then fails with it as a ConstructionFailure before anything is sent.
S3Client::S3Client(std::shared_ptr<S3Runtime> runtime, ClientConfig config) {
  auto s = std::make_shared<Shared>();
  s->runtime = std::move(runtime);
  s->config = std::move(config);
  const ClientConfig& c = s->config;
  if (c.setup_error) {
    s->setup_error = c.setup_error;
  } else if (!c.credentials) {
    s->setup_error = "no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or static keys in the profile";
  } else if (c.region.empty()) {
    s->setup_error = "no region: set AWS_REGION or AWS_DEFAULT_REGION, or a region in the profile";
  } else if (!valid_region(c.region)) {
    s->setup_error = "invalid region \"" + c.region + "\"";
  }
  if (!s->setup_error) {
    // The region has been validated by now, which matters because the default endpoint places it
    // inside a host name.
    auto endpoint = parse_endpoint(c.endpoint_url.value_or(default_endpoint(c.region)));
    if (!endpoint) s->setup_error = endpoint.error().message();
    else s->endpoint = std::move(*endpoint);
  }
  if (!s->setup_error && c.ca_bundle) {
    auto extra = read_file(*c.ca_bundle);
    if (!extra) {
      s->setup_error = "could not read the certificates of AWS_CA_BUNDLE";
    } else {
      // A blob given to curl replaces its default certificate file, so the system roots are joined
      // in. The line break keeps the last line of one file apart from the first of the next; an
      // unreadable system file leaves just the extra certificates.
      s->ca_blob = read_file(system_ca_file()).value_or("") + "\n" + *extra;
    }
  }
  shared_ = std::move(s);
}

const ClientConfig& S3Client::config() const { return shared_->config; }
const std::shared_ptr<S3Runtime>& S3Client::runtime() const { return shared_->runtime; }

S3Result<std::string> S3Client::object_url(std::string_view bucket, std::string_view key) const {
  if (shared_->setup_error) return tl::unexpected(failure(FailureClass::ConstructionFailure, *shared_->setup_error));
  // Uses the same address rules as the requests, so the text matches the URL they send to.
  return locate_object(shared_->endpoint, shared_->config.force_path_style, bucket, key).url;
}

S3Result<HeadObjectOutput> S3Client::head_object(std::string_view bucket, std::string_view key) const {
  Exchange x;
  x.op = Op::Head;
  if (auto f = Request(*shared_, Op::Head, bucket, key).run(x)) return tl::unexpected(std::move(*f));
  // A missing Content-Length gives an absent size, and a missing entity tag an empty string.
  return HeadObjectOutput{x.content_length(), x.header("etag")};
}

S3Result<std::vector<std::uint8_t>> S3Client::get_object_range(std::string_view bucket, std::string_view key,
                                                                const RangeRead& range) const {
  // HTTP cannot express an empty range, since start 5 and end 5 would read "bytes=5-4". The answer
  // is therefore given without a request, and neither the setup nor the object is checked.
  if (range.start == range.end) return std::vector<std::uint8_t>{};
  Exchange x;
  x.op = Op::GetRange;
  x.range = &range;
  if (auto f = Request(*shared_, Op::GetRange, bucket, key).run(x)) return tl::unexpected(std::move(*f));
  return std::move(x.body);
}

S3Result<PutObjectOutput> S3Client::put_object(std::string_view bucket, std::string_view key,
                                               std::span<const std::uint8_t> body) const {
  Exchange x;
  x.op = Op::Put;
  // The bytes are not copied and each attempt reads them again, so the caller must keep them
  // unchanged until the call returns.
  x.upload = body;
  if (auto f = Request(*shared_, Op::Put, bucket, key).run(x)) return tl::unexpected(std::move(*f));
  return PutObjectOutput{x.header("etag")};
}

}  // namespace plat::s3
