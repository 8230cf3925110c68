#pragma once
// Lower-cases each token: ASCII text in place, other text through the Unicode lower-case mapping of
// each character in turn (one character may become several).

#include <string>

#include "quarrix/src/tokenizer/tokenizer.hpp"

namespace quarrix {

class LowerCaser final : public TokenFilter {
 public:
  std::unique_ptr<TokenFilter> clone() const override { return std::make_unique<LowerCaser>(); }
  bool apply(Token& token) override;

 private:
  // Holds the lower-cased text of a non-ASCII token before it is swapped with the token's text.
  std::string buffer_;
};

}  // namespace quarrix
