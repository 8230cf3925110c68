/*
 * Turns errno values into I/O error values and renders those values as text. An errno passes
 * through the kind mapping once, at construction; the kind, message and optional code are then
 * only read by the two renderings. Errors built without a code leave it out of both forms.
 */
#include "quarrix/src/error/io_error.hpp"

#include <cerrno>
#include <cstring>

#include "quarrix/src/error/diagnostic_form.hpp"

namespace quarrix {
namespace {

// Codes without a case fall to Other; ENOSPC (28 on Linux), for example, keeps its number and
// system message but has no kind of its own.
IoErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    default: return IoErrorKind::Other;
  }
}

}  // namespace

const char* io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new kind lacks a case.
  return "Other";
}

IoError IoError::from_errno(int err) {
  char buf[256];
  // This is the GNU strerror_r, which returns the text and may leave buf unused, so read the
  // returned pointer. The constructor copies the text into a std::string before buf goes away.
  const char* text = strerror_r(err, buf, sizeof buf);
  return IoError(kind_of_errno(err), text, err);
}

IoError IoError::unexpected_eof() { return IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

IoError IoError::write_zero() { return IoError(IoErrorKind::WriteZero, "failed to write whole buffer"); }

std::string IoError::text() const {
  if (os_code_) return message_ + " (os error " + std::to_string(*os_code_) + ")";
  return message_;
}

std::string IoError::diagnostic(bool multiline) const {
  std::vector<std::pair<std::string_view, std::string>> fields{{"kind", io_error_kind_name(kind_)}};
  // Code 2 gives kind, os_code, message; unexpected_eof() gives just kind and message.
  if (os_code_) fields.emplace_back("os_code", std::to_string(*os_code_));
  fields.emplace_back("message", quoted_text(message_));
  return struct_diagnostic("Io", fields, multiline);
}

}  // namespace quarrix
