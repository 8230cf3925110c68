#pragma once
// Tokens are the maximal runs of alphanumeric characters: ASCII letters and digits, and every other
// character with the Unicode Alphabetic property or a numeric general category. Everything else,
// underscore and punctuation included, separates tokens.

#include "quarrix/src/tokenizer/tokenizer.hpp"

namespace quarrix {

class SimpleTokenizer final : public Tokenizer {
 public:
  std::unique_ptr<Tokenizer> clone() const override { return std::make_unique<SimpleTokenizer>(); }
  void reset(std::string_view text) override {
    text_ = text;
    pos_ = 0;
  }
  bool advance(Token& token) override;

 private:
  // Whether the character at `pos` is alphanumeric; sets `next` just past it. Ill-formed UTF-8 counts as a
  // separator.
  inline bool alphanumeric_at(std::size_t pos, std::size_t& next) const;

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace quarrix
