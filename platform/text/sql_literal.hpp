#pragma once
// Text placed into SQL as a single-quoted string literal: every "'" doubled, nothing else changed,
// so the text can never end the literal early and become SQL of its own.

#include <string>
#include <string_view>

namespace plat {

inline std::string sql_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace plat
