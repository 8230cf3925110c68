#pragma once
// The cursor over one text's tokens.

#include "quarrix/src/tokenizer/token.hpp"

namespace quarrix {

class TokenStream {
 public:
  virtual ~TokenStream() = default;

  // Moves to the next token; false when there is none.
  virtual bool advance() = 0;
  // The current token; only after an advance that returned true.
  virtual const Token& token() const = 0;
  virtual Token& token_mut() = 0;

  // Advances, then the current token or nullptr.
  const Token* next() { return advance() ? &token() : nullptr; }

  // Calls `sink` with each token in turn.
  template <typename Sink>
  void process(Sink&& sink) {
    while (advance()) sink(token());
  }
};

}  // namespace quarrix
