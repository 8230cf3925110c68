#pragma once
// The two building blocks of a text analyzer: a tokenizer that cuts a text into tokens, and filters
// that change or drop each token in turn. Both keep the state of the one text they work on, so an
// analyzer makes one stream at a time; copies are independent.

#include <memory>
#include <string_view>

#include "quarrix/src/tokenizer/token.hpp"

namespace quarrix {

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  virtual std::unique_ptr<Tokenizer> clone() const = 0;
  // Starts over on `text`, which must outlive the tokens made from it.
  virtual void reset(std::string_view text) = 0;
  // Refills `token` with the next token; false at the end of the text.
  virtual bool advance(Token& token) = 0;
};

class TokenFilter {
 public:
  virtual ~TokenFilter() = default;
  virtual std::unique_ptr<TokenFilter> clone() const = 0;
  // Changes `token` in place; false drops it (the stream then takes the next one).
  virtual bool apply(Token& token) = 0;
};

}  // namespace quarrix
