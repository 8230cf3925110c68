#pragma once
// A user's JSON path text, split at every unescaped '.'; a backslash makes the next character literal.

#include <string>
#include <string_view>
#include <vector>

namespace quarrix {

// Always at least one segment; empty segments are kept; a lone trailing backslash disappears.
std::vector<std::string> split_json_path(std::string_view text);

}  // namespace quarrix
