#pragma once
// A text as a JSON string literal: quotes, backslash escapes for the quote, the backslash and the
// short control forms, \u00XX (lower-case hex) for the other control characters; all else as is.

#include <string>
#include <string_view>

namespace plat::json {

void append_quoted(std::string& out, std::string_view text);

}  // namespace plat::json
