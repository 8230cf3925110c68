/*
 * Wraps text in single quotes for a POSIX shell; a'b becomes 'a'\''b'.
 */
#include "platform/text/shell_quoted.hpp"

namespace plat {

std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

}  // namespace plat
