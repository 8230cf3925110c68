/*
 * Turns bytes that arrive in pieces of any size into HTTP answers, one request at a time and in
 * order. Input collects in a buffer; each step takes what it can from the front, and the stage
 * says whether those bytes are a head or a kind of body. A step returns true when the next may run
 * at once, and false when input is lacking or the head was refused. Answers to parsed requests go
 * through one place that resets the stage and sets the phase, from which the owner learns whether
 * to go on or close.
 */
#include "tidewright/src/hooks/hook_connection.hpp"

#include <algorithm>

namespace tw {

void HookConnection::receive(std::string_view bytes, std::string& out) {
  if (phase_ == Phase::Closing || phase_ == Phase::Lingering) return;
  buffer_.append(bytes);
  serve(out);
}

void HookConnection::serve(std::string& out) {
  // The phase is tested before each step because a step that sent the final answer also returns
  // true. Two requests received together are both answered in this one loop.
  while ((phase_ == Phase::Idle || phase_ == Phase::InRequest) && step(out)) {
  }
}

bool HookConnection::step(std::string& out) {
  switch (stage_) {
    case Stage::Head: {
      // Blank lines before a request are passed over.
      const std::size_t start = buffer_.find_first_not_of("\r\n");
      // Once a head has begun, its first byte is not a line break, so this erases nothing and
      // `head_scanned_` stays a valid offset.
      buffer_.erase(0, start == std::string::npos ? buffer_.size() : start);
      if (buffer_.empty()) {
        phase_ = Phase::Idle;
        head_scanned_ = 0;
        return false;
      }
      phase_ = Phase::InRequest;
      // Only what arrived since the last look is searched (with the two bytes before it, which may
      // begin the blank line), so a head sent a byte at a time costs no more than one sent at once.
      const std::size_t from = head_scanned_ >= 2 ? head_scanned_ - 2 : 0;
      std::size_t head_end = http::find_head_end(std::string_view(buffer_).substr(from));
      if (head_end == std::string::npos) {
        head_scanned_ = buffer_.size();
        // Bounds the buffer when the end of the head never comes.
        if (buffer_.size() > http::kMaxHeadBytes) refuse(431, out);
        return false;
      }
      // The position was relative to the searched part: with 100 bytes scanned before, a result of
      // 5 means 98 + 5 = 103.
      head_end += from;
      head_scanned_ = 0;
      // The same limit for a head whose end has arrived, so the outcome does not depend on how the
      // bytes were split.
      if (head_end > http::kMaxHeadBytes) {
        refuse(431, out);
        return false;
      }
      auto head = http::parse_request_head(std::string_view(buffer_).substr(0, head_end));
      auto length = head ? http::body_length(*head) : plat::Result<http::BodyLength>(plat::fail(head.error()));
      if (!length) {
        // Without a valid head and body length there is no telling where the next request starts,
        // so the connection cannot go on.
        refuse(400, out);
        return false;
      }
      buffer_.erase(0, head_end);
      head_ = std::move(*head);
      // Taken from the request; until the answer is sent it can only be turned off.
      keep_alive_ = head_.keep_alive();
      unread_input_ = false;
      body_.clear();

      HeadDecision decision = decide_on_head(head_, settings_.port);
      // Only a declared length can be judged in advance; a chunked body is measured as it arrives.
      const bool too_long = length->framing == http::BodyFraming::Length && length->length > kHookBodyLimit;
      if (decision.response) {
        // The answer is known; a body of known, acceptable length is read past so that the connection
        // can carry the next request. Any other body is left unread and the connection ends.
        if (length->framing == http::BodyFraming::Length && !head_.expects_continue() && !too_long) {
          pending_ = std::move(*decision.response);
          remaining_ = length->length;
          stage_ = Stage::SkipBody;
          return true;
        }
        // A peer that expects "100 Continue" comes here too: it may hold its body back, so waiting
        // to skip it could wait for nothing. With no body, the connection can stay open.
        if (length->framing != http::BodyFraming::None) {
          keep_alive_ = false;
          unread_input_ = true;
        }
        respond(*decision.response, out);
        return true;
      }

      event_name_ = decision.event_name;
      // The go-ahead is given only for a body that will be read; one declared too long gets its
      // refusal instead.
      if (head_.expects_continue() && length->framing != http::BodyFraming::None && !too_long) {
        out += "HTTP/1.1 100 Continue\r\n\r\n";
      }
      switch (length->framing) {
        case http::BodyFraming::None:
          respond(answer_hook_body(settings_.state, head_.headers, event_name_, {}), out);
          return true;
        case http::BodyFraming::Length:
          if (too_long) {
            keep_alive_ = false;
            unread_input_ = true;
            respond(body_too_large(), out);
            return true;
          }
          remaining_ = length->length;
          stage_ = Stage::LengthBody;
          return true;
        case http::BodyFraming::Chunked:
          chunked_ = http::ChunkedDecoder{};
          stage_ = Stage::ChunkedBody;
          return true;
      }
      return false;
    }

    case Stage::SkipBody: {
      // The minimum is taken in 64 bits and is no larger than the buffer, so the cast loses
      // nothing. With 10 bytes remaining and 25 buffered, 15 stay for the next request.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer_.size()));
      buffer_.erase(0, n);
      remaining_ -= n;
      if (remaining_ > 0) return false;
      const http::Response response = std::move(pending_);
      respond(response, out);
      return true;
    }

    case Stage::LengthBody: {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer_.size()));
      // Cannot outgrow the limit, since a longer declared length was refused at the head.
      body_.append(buffer_, 0, n);
      buffer_.erase(0, n);
      remaining_ -= n;
      if (remaining_ > 0) return false;
      respond(answer_hook_body(settings_.state, head_.headers, event_name_, body_), out);
      return true;
    }

    case Stage::ChunkedBody: {
      auto used = chunked_.feed(buffer_, body_);
      if (!used) {
        keep_alive_ = false;
        unread_input_ = true;
        respond(body_read_failed(used.error().message()), out);
        return true;
      }
      // Only the bytes the decoder used are removed; the rest waits for more input or belongs to
      // the next request.
      buffer_.erase(0, *used);
      // Tested before `done()`, so a body that ends and exceeds the limit in the same feed is
      // refused as well.
      if (body_.size() > kHookBodyLimit) {
        keep_alive_ = false;
        unread_input_ = true;
        respond(body_too_large(), out);
        return true;
      }
      if (!chunked_.done()) return false;
      respond(answer_hook_body(settings_.state, head_.headers, event_name_, body_), out);
      return true;
    }
  }
  return false;
}

void HookConnection::respond(const http::Response& response, std::string& out) {
  out += http::serialize(response, head_.method == "HEAD", !keep_alive_);
  ++answered_;
  stage_ = Stage::Head;
  body_.clear();
  // Asks for the memory back, so that an idle connection need not hold on to the size of its last
  // body.
  body_.shrink_to_fit();
  if (!keep_alive_) {
    phase_ = unread_input_ ? Phase::Lingering : Phase::Closing;
    buffer_.clear();
  } else {
    // Requests already buffered are not lost: the next step finds them and sets the phase to
    // InRequest.
    phase_ = Phase::Idle;
  }
}

void HookConnection::refuse(int status, std::string& out) {
  // Does not use `respond`, because `head_` may still be that of the previous request: neither its
  // method nor its keep-alive may shape this answer.
  out += http::serialize(http::Response{status, {}, {}}, false, true);
  ++answered_;
  phase_ = Phase::Lingering;
  buffer_.clear();
}

}  // namespace tw
