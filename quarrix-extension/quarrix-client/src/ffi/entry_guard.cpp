/*
 * Rethrows a captured exception to read its text; a null pointer or a type outside std::exception
 * gives "unknown panic".
 */
#include "quarrix-extension/quarrix-client/src/ffi/entry_guard.hpp"

namespace quarrix::client {

std::string panic_payload_message(const std::exception_ptr& failure) {
  if (!failure) return "unknown panic";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown panic";
}

}  // namespace quarrix::client
