#pragma once
// One token of a text, and text that arrives with its tokens already made.

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace quarrix {

struct Token {
  // Byte offset in the input text where the token starts.
  std::size_t offset_from = 0;
  // Byte offset just past the token's end.
  std::size_t offset_to = 0;
  // The token's position in the stream. A fresh token holds the largest value so that the first
  // (wrapping) increment makes it 0.
  std::size_t position = std::numeric_limits<std::size_t>::max();
  // The token's text after the filters.
  std::string text;
  // Number of positions the token spans.
  std::size_t position_length = 1;

  // Back to the fresh state; the text keeps its buffer.
  void reset() {
    offset_from = 0;
    offset_to = 0;
    position = std::numeric_limits<std::size_t>::max();
    text.clear();
    position_length = 1;
  }

  bool operator==(const Token&) const = default;
};

struct PreTokenizedString {
  std::string text;
  std::vector<Token> tokens;

  bool operator==(const PreTokenizedString&) const = default;
};

}  // namespace quarrix
