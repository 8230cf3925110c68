#pragma once
// Text quoted for a POSIX shell command line, as a message shows a command to run: one argument,
// whatever it holds.

#include <string>
#include <string_view>

namespace plat {

// `text` in single quotes, each single quote in it written as '\''.
std::string shell_quoted(std::string_view text);

}  // namespace plat
