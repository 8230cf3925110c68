#pragma once
// The console styles of the setup dialogue, on and off by the same rules as the colours.

#include <string>
#include <string_view>

namespace tw::style {

std::string bold(std::string_view text);
std::string dim(std::string_view text);
std::string bold_green(std::string_view text);

}  // namespace tw::style
