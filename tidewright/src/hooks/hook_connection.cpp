#include "tidewright/src/hooks/hook_connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

namespace tw {

namespace {

// A peer that sends nothing for this long between requests is closed.
constexpr int kIdleTimeoutMs = 60'000;
// A peer that stalls this long inside a request or while taking an answer is closed.
constexpr int kStallTimeoutMs = 30'000;
// How long unread input is drained before closing, so that the peer sees the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kReadChunk = 64 * 1024;

class SocketIo {
 public:
  SocketIo(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  ~SocketIo() { ::close(fd_); }
  SocketIo(const SocketIo&) = delete;
  SocketIo& operator=(const SocketIo&) = delete;

  // Appends what arrives to `buffer`; false on end of input, error, time-out or stop.
  bool read_some(std::string& buffer, int timeout_ms) {
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk_.get(), kReadChunk, 0);
      if (n > 0) {
        buffer.append(chunk_.get(), static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!wait_for(POLLIN, timeout_ms)) return false;
    }
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(POLLOUT, kStallTimeoutMs)) continue;
      return false;
    }
    return true;
  }

  // Ends our side, then drops what the peer still sends for a short while before the socket closes.
  void linger() {
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    std::string sink;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      sink.clear();
      if (!read_some(sink, static_cast<int>(left.count()))) return;
    }
  }

 private:
  // True when `events` are ready; false on time-out, stop or error.
  bool wait_for(short events, int timeout_ms) {
    pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      const int r = ::poll(fds, 2, timeout_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      if (fds[1].revents != 0) return false;
      return true;
    }
  }

  int fd_;
  int stop_fd_;
  std::unique_ptr<char[]> chunk_ = std::make_unique<char[]>(kReadChunk);
};

enum class BodyRead { Complete, TooLarge, Malformed, Gone };

// Reads a body framed by `length` from `buffer` and the socket into `body`; what follows it stays in
// `buffer`. `reason` says what was malformed.
BodyRead read_body(SocketIo& io, std::string& buffer, const http::BodyLength& length, std::string& body,
                   std::string& reason) {
  if (length.framing == http::BodyFraming::None) return BodyRead::Complete;
  if (length.framing == http::BodyFraming::Length) {
    if (length.length > kHookBodyLimit) return BodyRead::TooLarge;
    const auto want = static_cast<std::size_t>(length.length);
    while (buffer.size() < want) {
      if (!io.read_some(buffer, kStallTimeoutMs)) return BodyRead::Gone;
    }
    body.assign(buffer, 0, want);
    buffer.erase(0, want);
    return BodyRead::Complete;
  }
  http::ChunkedDecoder decoder;
  for (;;) {
    auto used = decoder.feed(buffer, body);
    if (!used) {
      reason = used.error().message();
      return BodyRead::Malformed;
    }
    buffer.erase(0, *used);
    if (body.size() > kHookBodyLimit) return BodyRead::TooLarge;
    if (decoder.done()) return BodyRead::Complete;
    if (!io.read_some(buffer, kStallTimeoutMs)) return BodyRead::Gone;
  }
}

// Drops a body the answer does not need; false when the peer went away.
bool skip_body(SocketIo& io, std::string& buffer, std::size_t length) {
  while (buffer.size() < length) {
    length -= buffer.size();
    buffer.clear();
    if (!io.read_some(buffer, kStallTimeoutMs)) return false;
  }
  buffer.erase(0, length);
  return true;
}

void serve(SocketIo& io, const HookConnectionSettings& settings) {
  std::string buffer;
  for (;;) {
    // The head of the next request; blank lines before it are passed over.
    std::size_t head_end = std::string::npos;
    for (;;) {
      const std::size_t blank = buffer.find_first_not_of("\r\n");
      buffer.erase(0, blank == std::string::npos ? buffer.size() : blank);
      head_end = http::find_head_end(buffer);
      if (head_end != std::string::npos || buffer.size() > http::kMaxHeadBytes) break;
      if (!io.read_some(buffer, buffer.empty() ? kIdleTimeoutMs : kStallTimeoutMs)) return;
    }
    if (head_end == std::string::npos || head_end > http::kMaxHeadBytes) {
      io.write_all(http::serialize(http::Response{431, {}, {}}, false, true));
      io.linger();
      return;
    }
    auto head = http::parse_request_head(std::string_view(buffer).substr(0, head_end));
    auto length = head ? http::body_length(*head) : plat::Result<http::BodyLength>(plat::fail(head.error()));
    if (!length) {
      io.write_all(http::serialize(http::Response{400, {}, {}}, false, true));
      io.linger();
      return;
    }
    buffer.erase(0, head_end);

    bool keep_alive = head->keep_alive();
    bool unread_input = false;
    http::Response response;
    HeadDecision decision = decide_on_head(*head, settings.port);
    if (decision.response) {
      response = std::move(*decision.response);
      if (length->framing == http::BodyFraming::Length && !head->expects_continue() &&
          length->length <= kHookBodyLimit) {
        if (!skip_body(io, buffer, static_cast<std::size_t>(length->length))) return;
      } else if (length->framing != http::BodyFraming::None) {
        keep_alive = false;
        unread_input = true;
      }
    } else {
      if (head->expects_continue() && length->framing != http::BodyFraming::None &&
          !(length->framing == http::BodyFraming::Length && length->length > kHookBodyLimit)) {
        if (!io.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return;
      }
      std::string body;
      std::string reason;
      switch (read_body(io, buffer, *length, body, reason)) {
        case BodyRead::Complete:
          response = answer_hook_body(settings.state, head->headers, decision.event_name, body);
          break;
        case BodyRead::TooLarge:
          response = body_too_large();
          keep_alive = false;
          unread_input = true;
          break;
        case BodyRead::Malformed:
          response = body_read_failed(reason);
          keep_alive = false;
          unread_input = true;
          break;
        case BodyRead::Gone: return;
      }
    }

    if (!io.write_all(http::serialize(response, head->method == "HEAD", !keep_alive))) return;
    if (!keep_alive) {
      if (unread_input) io.linger();
      return;
    }
  }
}

}  // namespace

void serve_hook_connection(int fd, const HookConnectionSettings& settings) {
  SocketIo io(fd, settings.stop_fd);
  try {
    serve(io, settings);
  } catch (const std::exception& e) {
    spdlog::error("Hook connection failed: {}", e.what());
  }
}

}  // namespace tw
