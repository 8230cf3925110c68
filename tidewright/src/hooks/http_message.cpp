/*
 * Turns the bytes of a request into a parsed head, a body framing and decoded body data, and a
 * response into bytes, with no I/O of its own. The pieces fit in this order: find the end of the
 * head in the buffered bytes, parse that slice, work out from its headers how the body is
 * delimited and, for a chunked body, feed what follows to a decoder. Only the decoder keeps state
 * between calls, so its input may be cut at any byte. Malformed input ends parsing at the first
 * fault with an InvalidInput error.
 */
#include "tidewright/src/hooks/http_message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tw::http {

namespace {

// Works on ASCII alone, whatever the locale; bytes from 0x80 up come back unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' is 0x41 and becomes 0x61, 'a'. Bytes from
  // 0x80 up stay above 'z' and so are refused.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

plat::Error bad(std::string message) { return plat::Error(std::move(message), plat::ErrorKind::InvalidInput); }

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

}  // namespace

// The pointer leads into `headers` and holds only until that vector is changed or destroyed.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

bool header_has_token(const Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& h : headers) {
    if (!iequals(h.name, name)) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      // Without a further comma, `substr` takes the whole rest. Whole items are compared:
      // "keep-alive, Upgrade" holds "upgrade" but not "keep".
      if (iequals(trim_ows(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string_view RequestHead::path() const {
  std::string_view t = target;
  // With no '?', `find` gives npos and the whole target is returned; "/a?b=1" gives "/a".
  return t.substr(0, t.find('?'));
}

bool RequestHead::keep_alive() const {
  // "close" is looked for first, so it wins when both options are sent. Otherwise 1.1 stays open
  // by default and 1.0 only on request.
  if (header_has_token(headers, "Connection", "close")) return false;
  return minor_version >= 1 || header_has_token(headers, "Connection", "keep-alive");
}

bool RequestHead::expects_continue() const {
  const std::string* expect = find_header(headers, "Expect");
  return minor_version >= 1 && expect != nullptr && iequals(*expect, "100-continue");
}

std::size_t find_head_end(std::string_view buffer) {
  // Looks at what follows each LF: another LF, or CR LF, is the blank line. In "GET /
  // HTTP/1.1\r\n\r\n" the first LF is at 15 and the second at 17, so the result is 18. If the
  // buffer ends right after the CR, the head still counts as incomplete.
  for (std::size_t i = buffer.find('\n'); i != std::string_view::npos; i = buffer.find('\n', i + 1)) {
    std::size_t j = i + 1;
    if (j < buffer.size() && buffer[j] == '\r') ++j;
    if (j < buffer.size() && buffer[j] == '\n') return j + 1;
  }
  return std::string_view::npos;
}

plat::Result<RequestHead> parse_request_head(std::string_view head) {
  // These are views into the caller's bytes; only what goes into `req` is copied.
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  if (lines.empty()) return plat::fail(bad("empty request"));

  RequestHead req;
  const std::string_view request_line = lines[0];
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed. "GET /a HTTP/1.1" has them at 3 and 6, which makes the target
  // the two characters from offset 4.
  if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos) {
    return plat::fail(bad("malformed request line"));
  }
  const std::string_view method = request_line.substr(0, sp1);
  const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = request_line.substr(sp2 + 1);
  if (!is_token(method)) return plat::fail(bad("invalid method"));
  if (target.empty() || (target[0] != '/' && target != "*") ||
      std::any_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; })) {
    return plat::fail(bad("invalid request target"));
  }
  if (version == "HTTP/1.1") {
    req.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    req.minor_version = 0;
  } else {
    return plat::fail(bad("unsupported HTTP version"));
  }
  req.method = method;
  req.target = target;

  // The request line is not a header, hence the minus one. Checking here refuses an oversized head
  // before any header is copied.
  if (lines.size() - 1 > kMaxHeaderCount) return plat::fail(bad("too many headers"));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return plat::fail(bad("malformed header line"));
    const std::string_view name = line.substr(0, colon);
    // A name must be a token, which also refuses a space before the colon and a continuation line
    // that starts with a space.
    if (!is_token(name)) return plat::fail(bad("invalid header name"));
    const std::string_view value = trim_ows(line.substr(colon + 1));
    for (char c : value) {
      // Where `char` is signed, bytes from 0x80 up would be negative and pass for control
      // characters without this cast. A CR left inside the line is refused here, since only the
      // one before the LF was removed.
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t') || u == 0x7F) return plat::fail(bad("invalid header value"));
    }
    // Two Host headers leave it open which site is meant; HTTP/1.1 has such a request refused.
    if (iequals(name, "Host") && find_header(req.headers, "Host") != nullptr) {
      return plat::fail(bad("more than one Host header"));
    }
    req.headers.push_back(Header{std::string(name), std::string(value)});
  }
  return req;
}

plat::Result<BodyLength> body_length(const RequestHead& head) {
  bool has_transfer_encoding = false;
  bool has_length = false;
  std::uint64_t length = 0;
  for (const auto& h : head.headers) {
    if (iequals(h.name, "Transfer-Encoding")) {
      has_transfer_encoding = true;
      // Only the chunked coding alone is understood.
      if (!iequals(trim_ows(h.value), "chunked")) return plat::fail(bad("unsupported transfer coding"));
    } else if (iequals(h.name, "Content-Length")) {
      std::uint64_t n = 0;
      const std::string& v = h.value;
      // The number must fill the whole value: "5, 5" stops at the comma and is refused, and a
      // number beyond 64 bits sets `ec`.
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || ec != std::errc() || end != v.data() + v.size() || v[0] == '+' || v[0] == '-') {
        return plat::fail(bad("invalid content-length"));
      }
      // Repeats are compared as numbers, so a second header with the same length is accepted.
      if (has_length && n != length) return plat::fail(bad("conflicting content-length"));
      has_length = true;
      length = n;
    }
  }
  // Both at once is how requests are smuggled past other parsers: refused.
  if (has_transfer_encoding && has_length) return plat::fail(bad("both transfer-encoding and content-length"));
  if (has_transfer_encoding) return BodyLength{BodyFraming::Chunked, 0};
  if (has_length) return BodyLength{BodyFraming::Length, length};
  // With neither header the request has no body.
  return BodyLength{};
}

// The count returned can be less than the input once the body is complete; the remaining bytes are
// not part of it. On an error, `out` keeps what was decoded before the fault.
plat::Result<std::size_t> ChunkedDecoder::feed(std::string_view input, std::string& out) {
  std::size_t used = 0;
  // Lines of the coding (size lines, trailer fields) are short; a long one is not ours to buffer.
  constexpr std::size_t kMaxLine = 4096;
  // Gives true once the LF is reached and false when the input runs out first. The partial line
  // then stays in `line_`, and the next call to `feed` goes on from there.
  auto take_line = [&](std::string& line) -> plat::Result<bool> {
    while (used < input.size()) {
      const char c = input[used++];
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line += c;
      if (line.size() > kMaxLine) return plat::fail(bad("chunk line too long"));
    }
    return false;
  };

  while (state_ != State::Done && used < input.size()) {
    switch (state_) {
      case State::Size: {
        auto complete = take_line(line_);
        if (!complete) return plat::fail(complete.error());
        if (!*complete) return used;
        std::string_view size_text = line_;
        // Anything after ';' is a chunk extension and is dropped: "1a;x=y" leaves "1a", which is
        // 26 bytes.
        size_text = trim_ows(size_text.substr(0, size_text.find(';')));
        std::uint64_t size = 0;
        const auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        if (size_text.empty() || ec != std::errc() || end != size_text.data() + size_text.size()) {
          return plat::fail(bad("invalid chunk size"));
        }
        // `take_line` appends, so the line must be emptied before the next state reads into it.
        line_.clear();
        remaining_ = size;
        state_ = size == 0 ? State::Trailer : State::Data;
        break;
      }
      case State::Data: {
        // Takes only what has arrived: with 10 bytes remaining and 4 at hand, 4 are copied and the
        // state stays `Data` for the other 6. A large announced size therefore reserves no memory
        // by itself. The minimum is taken in 64 bits, so the size is not cut before the
        // comparison.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size() - used));
        out.append(input.substr(used, n));
        used += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::DataEnd;
        break;
      }
      case State::DataEnd: {
        auto complete = take_line(line_);
        if (!complete) return plat::fail(complete.error());
        if (!*complete) return used;
        // Data longer than its announced size shows up here: "3\r\nabcd\r\n" leaves "d" on the
        // line. On success the line is already empty and needs no clearing.
        if (!line_.empty()) return plat::fail(bad("missing line break after chunk data"));
        state_ = State::Size;
        break;
      }
      case State::Trailer: {
        auto complete = take_line(line_);
        if (!complete) return plat::fail(complete.error());
        if (!*complete) return used;
        // Must be read before the line is cleared, or every trailer field would look like the
        // closing blank line.
        const bool end_of_trailer = line_.empty();
        line_.clear();
        if (end_of_trailer) state_ = State::Done;
        break;
      }
      case State::Done: break;
    }
  }
  return used;
}

Response text_response(int status, std::string body) {
  return Response{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body)};
}

std::string serialize(const Response& response, bool head_only, bool close) {
  // The length is that of the body even when `head_only` leaves the body out. It is written for
  // every response, so `response.headers` must not bring a content-length of its own.
  std::string out = fmt::format("HTTP/1.1 {} {}\r\ncontent-length: {}\r\n", response.status,
                                reason_phrase(response.status), response.body.size());
  for (const auto& h : response.headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  if (close) out += "connection: close\r\n";
  out += "\r\n";
  if (!head_only) out += response.body;
  return out;
}

}  // namespace tw::http
