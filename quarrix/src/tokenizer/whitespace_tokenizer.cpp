#include "quarrix/src/tokenizer/whitespace_tokenizer.hpp"

namespace quarrix {

namespace {

// Vertical tab (11) is not white space here, nor is any non-ASCII space.
bool is_ascii_white_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

bool WhitespaceTokenizer::advance(Token& token) {
  token.text.clear();
  ++token.position;  // wraps from the fresh value to 0
  while (pos_ < text_.size() && is_ascii_white_space(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return false;
  const std::size_t start = pos_;
  while (pos_ < text_.size() && !is_ascii_white_space(text_[pos_])) ++pos_;
  token.offset_from = start;
  token.offset_to = pos_;
  token.text.assign(text_.substr(start, pos_ - start));
  return true;
}

}  // namespace quarrix
