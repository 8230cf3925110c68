#pragma once
// Taking C arguments over and handing texts out.

#include <string>
#include <string_view>
#include <vector>

#include "quarrix-extension/quarrix-client/src/ffi/index_client_error.hpp"

namespace quarrix::client {

// The UTF-8 text of a NUL-terminated argument: "null pointer" for null, "invalid UTF-8: " and the
// decoder's description for ill-formed bytes (Other errors). An empty text is accepted.
ClientResult<std::string_view> cstr_arg_to_str(const char* arg);

// A newly allocated NUL-terminated copy of `text` for the caller, released with quarrix_free_string;
// a NUL byte inside gives "CString: nul byte found in provided data at position: " and its offset.
ClientResult<char*> cstring_or_error(std::string_view text);

// The strings of one JSON array of strings, in order; only blanks, tabs, line feeds and carriage
// returns may follow it. Failures are the JSON reader's errors (Json variant).
ClientResult<std::vector<std::string>> parse_json_string_list(std::string_view text);

}  // namespace quarrix::client
