#pragma once
// The cursor over one text's tokens.

#include <cstddef>
#include <cstdint>
#include <span>

#include "quarrix/src/tokenizer/token.hpp"
#include "quarrix/src/tokenizer/token_keys.hpp"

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

  // Appends the next tokens, at most `max`, to `out`, each key being `prefix` followed by the token's
  // text; false once the stream has no more tokens (the tokens appended so far are still valid). The
  // current token is unspecified afterwards. Streams that can make their tokens without going through
  // advance() one at a time answer the same tokens faster.
  virtual bool fill_keys(std::span<const std::uint8_t> prefix, std::size_t max, TokenKeys& out) {
    for (std::size_t n = 0; n < max; ++n) {
      if (!advance()) return false;
      const Token& t = token();
      out.push(prefix, t.text, t.position, t.position_length);
    }
    return true;
  }

  // Calls `sink` with each token in turn.
  template <typename Sink>
  void process(Sink&& sink) {
    while (advance()) sink(token());
  }
};

}  // namespace quarrix
