/*
 * Keeps one error text per thread in a malloc'ed buffer and hands it out through the C interface,
 * next to the version string and the function that frees strings. Each set or clear frees the
 * previous text, so a pointer from quarrix_last_error is valid only until then and must not be
 * freed by the caller.
 */
#include "quarrix-extension/quarrix-client/src/ffi/last_error.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

namespace quarrix::client {

namespace {

// Pairs with the malloc in set_last_error; the default deleter would use delete.
struct FreeText {
  void operator()(char* text) const noexcept { std::free(text); }
};

// Freed with the thread.
thread_local std::unique_ptr<char, FreeText> t_last_error;

}  // namespace

void clear_last_error() noexcept { t_last_error.reset(); }

void set_last_error(std::string_view text) noexcept {
  t_last_error.reset();
  if (text.find('\0') != std::string_view::npos) return;
  // One extra byte for the terminator: "abc" takes 4. If the allocation fails, the slot stays
  // empty.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  t_last_error.reset(copy);
}

const char* last_error() noexcept { return t_last_error.get(); }

}  // namespace quarrix::client

extern "C" {

const char* quarrix_version(void) {
  static const char kVersion[] = "0.1.0";
  return kVersion;
}

const char* quarrix_last_error(void) { return quarrix::client::last_error(); }

// Null is accepted, as std::free ignores it.
void quarrix_free_string(char* text) { std::free(text); }

}  // extern "C"
