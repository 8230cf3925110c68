#pragma once
// The engine's I/O error: a kind that callers and messages rely on, the operating system's error code
// where there is one, and a message. Error values hold it through a shared owner.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace quarrix {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  Unsupported,
  OutOfMemory,
  IsADirectory,
  NotADirectory,
  Other,
};

const char* io_error_kind_name(IoErrorKind kind);

class IoError {
 public:
  IoError(IoErrorKind kind, std::string message, std::optional<int> os_code = std::nullopt)
      : kind_(kind), message_(std::move(message)), os_code_(os_code) {}

  // From an errno value: kind derived from the code, message from the system.
  static IoError from_errno(int err);
  // "failed to fill whole buffer"
  static IoError unexpected_eof();
  // "failed to write whole buffer"
  static IoError write_zero();
  static IoError invalid_data(std::string message) { return IoError(IoErrorKind::InvalidData, std::move(message)); }
  static IoError other(std::string message) { return IoError(IoErrorKind::Other, std::move(message)); }

  IoErrorKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }
  const std::string& message() const { return message_; }

  // "No such file or directory (os error 2)" for a system error, the message alone otherwise.
  std::string text() const;
  // `Io { kind: NotFound, os_code: 2, message: "No such file or directory" }`
  std::string diagnostic(bool multiline = false) const;

 private:
  IoErrorKind kind_;
  std::string message_;
  std::optional<int> os_code_;
};

using SharedIoError = std::shared_ptr<const IoError>;

inline SharedIoError share(IoError error) { return std::make_shared<const IoError>(std::move(error)); }

template <typename T>
using IoResult = tl::expected<T, IoError>;
using IoStatus = tl::expected<void, IoError>;

inline tl::unexpected<IoError> io_fail(IoError error) { return tl::unexpected<IoError>(std::move(error)); }

}  // namespace quarrix
