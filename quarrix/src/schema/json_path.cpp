/*
 * Splits a path in one left-to-right pass that appends to the last segment, so a\.b.c gives a.b
 * and c.
 */
#include "quarrix/src/schema/json_path.hpp"

namespace quarrix {

std::vector<std::string> split_json_path(std::string_view text) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 < text.size()) out.back().push_back(text[++i]);
    } else if (c == '.') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

}  // namespace quarrix
