#pragma once
// Drops every token whose text has `limit` or more bytes. A dropped token still used up its position.

#include <cstddef>

#include "quarrix/src/tokenizer/tokenizer.hpp"

namespace quarrix {

class RemoveLongFilter final : public TokenFilter {
 public:
  explicit RemoveLongFilter(std::size_t limit) : limit_(limit) {}
  std::unique_ptr<TokenFilter> clone() const override { return std::make_unique<RemoveLongFilter>(limit_); }
  bool apply(Token& token) override { return token.text.size() < limit_; }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
};

}  // namespace quarrix
