#pragma once
// The HTTP side of one connection of the hook receiver, free of sockets: the bytes the peer sent go in,
// the answers to every complete request come out, one after another, until an answer ends the
// connection. The receiver's event loop does the reading, writing and timing.

#include <cstdint>
#include <string>
#include <string_view>

#include "tidewright/src/hooks/hook_routes.hpp"

namespace tw {

struct HookConnectionSettings {
  HookState state;
  // The port the receiver listens on, for the host check.
  std::uint16_t port = 0;
};

class HookConnection {
 public:
  enum class Phase {
    // Nothing of a request has arrived.
    Idle,
    // A request has begun and is not complete.
    InRequest,
    // An answer ended the connection: close it once the answers are sent.
    Closing,
    // The same, but the peer may still be sending a request body that was not read: once the answers
    // are sent, end our side and drop the peer's input for a short while, so that it sees the answer
    // rather than a reset.
    Lingering,
  };

  explicit HookConnection(const HookConnectionSettings& settings) : settings_(settings) {}

  // Takes what the peer sent and serves every request it completes, appending the answers (and any
  // interim "100 Continue") to `out`. Once the phase is Closing or Lingering, input is ignored.
  void receive(std::string_view bytes, std::string& out);

  Phase phase() const { return phase_; }
  // Requests answered so far; the count changes when a request ends and the next may begin.
  std::uint64_t answered() const { return answered_; }

 private:
  enum class Stage { Head, SkipBody, LengthBody, ChunkedBody };

  void serve(std::string& out);
  // False while more input is needed.
  bool step(std::string& out);
  void respond(const http::Response& response, std::string& out);
  void refuse(int status, std::string& out);

  HookConnectionSettings settings_;
  Phase phase_ = Phase::Idle;
  Stage stage_ = Stage::Head;
  std::string buffer_;
  // How much of `buffer_` has been searched for the end of the head.
  std::size_t head_scanned_ = 0;
  std::uint64_t answered_ = 0;

  // The request being read.
  http::RequestHead head_;
  bool keep_alive_ = true;
  bool unread_input_ = false;
  std::string_view event_name_;
  http::Response pending_;
  std::uint64_t remaining_ = 0;
  http::ChunkedDecoder chunked_;
  std::string body_;
};

}  // namespace tw
