/*
 * Walks a stored token list with a cursor that advance() moves and current() checks before either
 * accessor reads a token.
 */
#include "quarrix/src/tokenizer/pre_tokenized_stream.hpp"

#include <stdexcept>

namespace quarrix {

bool PreTokenizedStream::advance() {
  // Stops at size + 1, so later calls keep returning false: with two tokens next_ goes 1, 2, 3 and
  // stays at 3.
  if (next_ <= tokenized_.tokens.size()) ++next_;
  return next_ <= tokenized_.tokens.size();
}

const Token& PreTokenizedStream::current() const {
  if (next_ == 0) throw std::logic_error("TokenStream not initialized. You should call advance() at least once.");
  if (next_ > tokenized_.tokens.size()) throw std::logic_error("TokenStream exhausted: no current token.");
  return tokenized_.tokens[next_ - 1];
}

const Token& PreTokenizedStream::token() const { return current(); }
Token& PreTokenizedStream::token_mut() { return const_cast<Token&>(current()); }

}  // namespace quarrix
