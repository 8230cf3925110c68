/*
 * Decodes the optional projection argument into column names, passing on the error of whichever
 * step fails, and supplies the shared "not implemented" error.
 */
#include "quarrix-extension/quarrix-client/src/ffi/entry_args.hpp"

namespace quarrix::client {

// Null and an empty array differ: null gives no list, while "[]" gives a list that is present but
// has no names.
ClientResult<std::optional<std::vector<std::string>>> projection_arg(const char* projection) {
  if (projection == nullptr) return std::optional<std::vector<std::string>>();
  auto text = cstr_arg_to_str(projection);
  if (!text) return client_fail(std::move(text.error()));
  auto names = parse_json_string_list(*text);
  if (!names) return client_fail(std::move(names.error()));
  return std::optional<std::vector<std::string>>(std::move(*names));
}

IndexClientError not_implemented() { return IndexClientError::other("not implemented"); }

}  // namespace quarrix::client
