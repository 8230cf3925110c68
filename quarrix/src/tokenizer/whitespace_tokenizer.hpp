#pragma once
// "whitespace": tokens are the runs between ASCII white space (tab, line feed, form feed, carriage
// return, space), kept exactly as written.

#include "quarrix/src/tokenizer/tokenizer.hpp"

namespace quarrix {

class WhitespaceTokenizer final : public Tokenizer {
 public:
  std::unique_ptr<Tokenizer> clone() const override { return std::make_unique<WhitespaceTokenizer>(); }
  void reset(std::string_view text) override {
    text_ = text;
    pos_ = 0;
  }
  bool advance(Token& token) override;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace quarrix
