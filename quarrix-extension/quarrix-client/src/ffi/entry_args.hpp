#pragma once
// The argument decoding that several entry points share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrix-extension/quarrix-client/src/ffi/c_args.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/index_client_error.hpp"

namespace quarrix::client {

// Fails with "<name> is null" when `out` is null.
template <typename T>
ClientResult<void> require_output(const T* out, std::string_view name) {
  if (out == nullptr) return client_fail(IndexClientError::other(std::string(name) + " is null"));
  return {};
}

// A projection argument: none for null, else the names of its JSON array of strings.
ClientResult<std::optional<std::vector<std::string>>> projection_arg(const char* projection);

// The failure of an entry point whose work is not part of this library yet.
IndexClientError not_implemented();

}  // namespace quarrix::client
