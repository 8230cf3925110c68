#pragma once
// The stream over a `PreTokenizedString`: its tokens in list order, unchanged.

#include <cstddef>

#include "quarrix/src/tokenizer/token_stream.hpp"

namespace quarrix {

class PreTokenizedStream final : public TokenStream {
 public:
  explicit PreTokenizedStream(PreTokenizedString tokenized) : tokenized_(std::move(tokenized)) {}

  bool advance() override;
  // Asking before the first advance or after the end is a caller fault (std::logic_error).
  const Token& token() const override;
  Token& token_mut() override;

 private:
  const Token& current() const;

  PreTokenizedString tokenized_;
  // One past the current token's index; 0 before the first advance.
  std::size_t next_ = 0;
};

}  // namespace quarrix
