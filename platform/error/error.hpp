#pragma once
// The error value every fallible operation returns: a kind, a message and an optional chain of causes.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace plat {

enum class ErrorKind {
  Other,
  Io,
  NotFound,
  Parse,
  InvalidInput,
  Lock,
  Network,
  Unsupported,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : kind_(kind), message_(std::move(message)) {}

  // An error whose underlying cause is `cause`.
  Error(std::string message, Error cause, ErrorKind kind = ErrorKind::Other)
      : kind_(kind), message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // Wraps this error as the cause of a new one.
  Error context(std::string message) const { return Error(std::move(message), *this, kind_); }

  // The message followed by every cause, joined by ": ".
  std::string chain() const;

  // The message and, when there are causes, a blank line, "Caused by:" and each cause on its own
  // indented line.
  std::string report() const;

 private:
  ErrorKind kind_ = ErrorKind::Other;
  std::string message_;
  std::shared_ptr<Error> cause_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

// An I/O error from an errno value: the system's text, e.g. "No such file or directory (os error 2)".
Error errno_error(int err);
// The same with a leading description: "<what>: <system text>".
Error errno_error(std::string_view what, int err);
std::string errno_text(int err);

}  // namespace plat
