/*
 * Hands out a text once: reset() borrows it and clears done_, and the next advance() copies it
 * into the token and sets done_ again, so an empty text still gives one empty token.
 */
#pragma once
// "raw": the whole text is one token.

#include "quarrix/src/tokenizer/tokenizer.hpp"

namespace quarrix {

class RawTokenizer final : public Tokenizer {
 public:
  std::unique_ptr<Tokenizer> clone() const override { return std::make_unique<RawTokenizer>(); }
  void reset(std::string_view text) override {
    text_ = text;
    done_ = false;
  }
  bool advance(Token& token) override {
    if (done_) return false;
    done_ = true;
    token.offset_from = 0;
    token.offset_to = text_.size();
    token.position = 0;
    token.text.assign(text_);
    token.position_length = 1;
    return true;
  }

 private:
  std::string_view text_;
  // Starts true so that advance() before any reset() gives nothing.
  bool done_ = true;
};

}  // namespace quarrix
