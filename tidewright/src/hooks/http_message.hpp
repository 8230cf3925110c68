#pragma once
// The small part of HTTP/1.1 the hook receiver speaks: request heads, body framing, the chunked
// transfer coding and responses.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace tw::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of header `name`, compared without regard to ASCII case; nullptr when absent.
const std::string* find_header(const Headers& headers, std::string_view name);

// True when the comma-separated list value of any `name` header holds `token` (ASCII case ignored).
bool header_has_token(const Headers& headers, std::string_view name, std::string_view token);

struct RequestHead {
  std::string method;
  // The request target as sent, in origin form ("/path?query") or "*".
  std::string target;
  int minor_version = 1;
  Headers headers;

  // The target without its query.
  std::string_view path() const;
  // Whether the connection stays open after the answer, by the request's version and `Connection`.
  bool keep_alive() const;
  bool expects_continue() const;
};

inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeaderCount = 100;

// The offset just past the blank line that ends a request head at the start of `buffer`, or npos while
// the head is incomplete. Lines may end with CR LF or LF alone.
std::size_t find_head_end(std::string_view buffer);

// Parses a complete head (request line and header lines, up to and including the blank line). A head
// with more than one `Host` header is refused.
plat::Result<RequestHead> parse_request_head(std::string_view head);

enum class BodyFraming { None, Length, Chunked };
struct BodyLength {
  BodyFraming framing = BodyFraming::None;
  std::uint64_t length = 0;
};

// How the request's body is delimited. Conflicting or malformed framing headers are an error.
plat::Result<BodyLength> body_length(const RequestHead& head);

// Decodes the chunked transfer coding incrementally; trailer fields are read and dropped.
class ChunkedDecoder {
 public:
  // Decodes from `input`, appending data to `out`; gives the number of input bytes consumed.
  // Stops early once the body is complete.
  plat::Result<std::size_t> feed(std::string_view input, std::string& out);
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Size, Data, DataEnd, Trailer, Done };
  State state_ = State::Size;
  std::uint64_t remaining_ = 0;
  std::string line_;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// A plain-text response.
Response text_response(int status, std::string body);

// The response as bytes: status line, `content-length`, the response's own headers, `connection:
// close` when `close`, and the body unless `head_only`.
std::string serialize(const Response& response, bool head_only, bool close);

}  // namespace tw::http
