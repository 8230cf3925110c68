/*
 * Turns an error and its causes into text and builds errors from errno values. Both renderings
 * walk the causes from the outermost message inwards, and both builders share one system text and
 * one mapping to a kind.
 */
#include "platform/error/error.hpp"

#include <cstring>

namespace plat {

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

std::string Error::report() const {
  std::string out = message_;
  if (cause() == nullptr) return out;
  out += "\n\nCaused by:";
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += "\n    ";
    out += c->message();
  }
  return out;
}

std::string errno_text(int err) {
  char buf[256];
  // The GNU strerror_r returns the text and may leave buf unused, so the returned pointer must be
  // read.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

static ErrorKind kind_of(int err) { return err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io; }

Error errno_error(int err) { return Error(errno_text(err), kind_of(err)); }

Error errno_error(std::string_view what, int err) {
  return Error(std::string(what) + ": " + errno_text(err), kind_of(err));
}

}  // namespace plat
