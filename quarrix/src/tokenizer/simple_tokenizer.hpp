#pragma once
// Tokens are the maximal runs of alphanumeric characters: ASCII letters and digits, and every other
// character with the Unicode Alphabetic property or a numeric general category. Everything else,
// underscore and punctuation included, separates tokens.

#include <cstdint>
#include <span>

#include "quarrix/src/tokenizer/lower_caser.hpp"
#include "quarrix/src/tokenizer/token_keys.hpp"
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

  // The tokens that dropping those of `long_limit` bytes or more and then lower-casing keeps, as
  // advance() with those two filters would make them, appended to `out` after `prefix` (at most `max`
  // tokens looked at). A dropped token still uses up its position. ASCII tokens are lower-cased while
  // they are copied, the others by `lower`; `token` carries the position from call to call and holds
  // the text of the last non-ASCII token. False at the end of the text.
  bool fill_lowercased_keys(Token& token, std::size_t long_limit, LowerCaser& lower,
                            std::span<const std::uint8_t> prefix, std::size_t max, TokenKeys& out);

 private:
  // The byte range of the next token from pos_, which moves past it, and whether all its bytes are
  // ASCII; false at the end of the text.
  inline bool next_range(std::size_t& start, std::size_t& end, bool& ascii);
  // Whether the character at `pos` is alphanumeric; sets `next` just past it. Ill-formed UTF-8 counts as a
  // separator.
  inline bool alphanumeric_at(std::size_t pos, std::size_t& next) const;

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace quarrix
