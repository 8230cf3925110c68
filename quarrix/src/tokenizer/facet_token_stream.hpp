#pragma once
// Turns one facet's encoded bytes into the tokens of all its ancestors, root first: for /a/b/c the
// texts are "", "a", "a\0b" and "a\0b\0c". The token's text is only ever appended to, and its
// position and offsets are left as the stream's creator set them.

#include <string_view>

#include "quarrix/src/tokenizer/token_stream.hpp"

namespace quarrix {

class FacetTokenStream final : public TokenStream {
 public:
  // `encoded` must outlive the stream.
  explicit FacetTokenStream(std::string_view encoded, Token token = {}) : encoded_(encoded), token_(std::move(token)) {}

  bool advance() override {
    switch (state_) {
      case State::Root:
        state_ = encoded_.empty() ? State::Terminated : State::Running;
        pos_ = 0;
        return true;
      case State::Running: {
        const auto next = encoded_.find('\0', pos_ + 1);
        if (next == std::string_view::npos) {
          token_.text.append(encoded_.substr(pos_));
          state_ = State::Terminated;
        } else {
          token_.text.append(encoded_.substr(pos_, next - pos_));
          pos_ = next;
        }
        return true;
      }
      case State::Terminated:
        return false;
    }
    return false;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  enum class State { Root, Running, Terminated };
  std::string_view encoded_;
  Token token_;
  State state_ = State::Root;
  std::size_t pos_ = 0;
};

}  // namespace quarrix
