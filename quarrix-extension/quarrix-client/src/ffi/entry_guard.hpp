#pragma once
// The frame of a status, count or handle entry point: the last error cleared on entry, the body run
// under a guard that contains every C++ exception, an error value or a contained failure stored as the
// last error and answered with the family's failure value. Nothing throws across the C boundary.

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "quarrix-extension/quarrix-client/src/ffi/index_client_error.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/last_error.hpp"

namespace quarrix::client {

// The text of a contained failure: the exception's own text, or "unknown panic".
std::string panic_payload_message(const std::exception_ptr& failure);

// Runs `body` (returning ClientResult<T>) as an entry point whose failure value is `failure`.
template <typename T, typename Body>
T run_entry(T failure, Body&& body) noexcept {
  clear_last_error();
  std::optional<IndexClientError> error;
  std::optional<std::string> panic;
  try {
    ClientResult<T> result = std::forward<Body>(body)();
    if (result) return std::move(*result);
    error.emplace(std::move(result.error()));
  } catch (...) {
    try {
      panic = "internal panic: " + panic_payload_message(std::current_exception());
    } catch (...) {
    }
  }
  // Rendering and storing happen outside the body's guard; a failure there leaves the slot empty.
  try {
    if (error) {
      set_last_error(error->to_string());
    } else if (panic) {
      set_last_error(*panic);
    }
  } catch (...) {
    clear_last_error();
  }
  return failure;
}

// Runs `body` with every exception contained and discarded (the entry points that report nothing).
template <typename Body>
void run_silently(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
  }
}

}  // namespace quarrix::client
