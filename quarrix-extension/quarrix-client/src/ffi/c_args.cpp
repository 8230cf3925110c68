/*
 * Moves text across the C boundary: incoming arguments are checked and viewed in place, outgoing
 * text is copied into malloc memory, and a JSON array becomes a list of owned strings. Bad input
 * comes back as a failed ClientResult, while running out of memory for the outgoing copy throws.
 */
#include "quarrix-extension/quarrix-client/src/ffi/c_args.hpp"

#include <cstdlib>
#include <cstring>

#include "platform/json/json_record.hpp"
#include "platform/json/json_value.hpp"
#include "platform/text/utf8.hpp"

namespace quarrix::client {

ClientResult<std::string_view> cstr_arg_to_str(const char* arg) {
  if (arg == nullptr) return client_fail(IndexClientError::other("null pointer"));
  // The view borrows the caller's bytes, so it is valid only as long as the argument is.
  const std::string_view text(arg);
  if (auto fault = plat::utf8_error_description(text)) {
    return client_fail(IndexClientError::other("invalid UTF-8: " + *fault));
  }
  return text;
}

ClientResult<char*> cstring_or_error(std::string_view text) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return client_fail(IndexClientError::other("CString: nul byte found in provided data at position: " +
                                               std::to_string(nul)));
  }
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  // An empty view may carry a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

ClientResult<std::vector<std::string>> parse_json_string_list(std::string_view text) {
  // The reader takes any JSON white space around the value; the list allows only these four.
  auto parsed = plat::json::parse(text);
  if (!parsed) return client_fail(IndexClientError::json(parsed.error()));
  const plat::json::Value& value = *parsed;
  if (!value.is_array()) {
    return client_fail(IndexClientError::json(plat::json::invalid_type(value, "a sequence")));
  }
  std::vector<std::string> names;
  names.reserve(value.items.size());
  // The first element that is not a string fails the whole call, so ["a", 1] gives an error and no
  // partial list.
  for (const plat::json::Value& item : value.items) {
    auto name = plat::json::as_string(item);
    if (!name) return client_fail(IndexClientError::json(name.error()));
    names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace quarrix::client
