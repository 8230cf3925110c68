/*
 * Builds the engine's error values and renders them for users and for debugging. Each construction
 * path ends in the private constructor, which sets a kind together with the payload and message
 * that belong to it. The renderings and the cause lookup switch on the kind and then read the
 * matching payload without a null check, so the pairing of kind and payload is the central
 * invariant. A new kind needs a factory or conversion, a name in the table, and a look at every
 * switch.
 */
#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix {

// The owner must not be null, because text() and diagnostic() dereference it for the IoError kind.
QuarrixError::QuarrixError(SharedIoError io) : QuarrixError(QuarrixErrorKind::IoError, Payload(std::move(io))) {}
QuarrixError::QuarrixError(AggregationError e) : QuarrixError(QuarrixErrorKind::AggregationError, std::move(e)) {}
QuarrixError::QuarrixError(OpenDirectoryError e) : QuarrixError(QuarrixErrorKind::OpenDirectoryError, std::move(e)) {}
QuarrixError::QuarrixError(OpenReadError e) : QuarrixError(QuarrixErrorKind::OpenReadError, std::move(e)) {}
QuarrixError::QuarrixError(OpenWriteError e) : QuarrixError(QuarrixErrorKind::OpenWriteError, std::move(e)) {}
QuarrixError::QuarrixError(DataCorruption e) : QuarrixError(QuarrixErrorKind::DataCorruption, std::move(e)) {}
QuarrixError::QuarrixError(IndexIncompatibility e) : QuarrixError(QuarrixErrorKind::IncompatibleIndex, std::move(e)) {}
QuarrixError::QuarrixError(DeserializeError e) : QuarrixError(QuarrixErrorKind::DeserializeError, std::move(e)) {}

// The empty braces make a monostate payload, used by kinds that carry nothing or only a message.
QuarrixError QuarrixError::index_already_exists() { return {QuarrixErrorKind::IndexAlreadyExists, {}}; }

// The one kind that fills both payload and message; an absent message stays distinct from an empty
// one, showing as None against Some("").
QuarrixError QuarrixError::lock_failure(LockAcquireError error, std::optional<std::string> message) {
  return {QuarrixErrorKind::LockFailure, std::move(error), std::move(message)};
}

QuarrixError QuarrixError::poisoned() { return {QuarrixErrorKind::Poisoned, {}}; }

QuarrixError QuarrixError::field_not_found(std::string name) {
  return {QuarrixErrorKind::FieldNotFound, {}, std::move(name)};
}

QuarrixError QuarrixError::invalid_argument(std::string message) {
  return {QuarrixErrorKind::InvalidArgument, {}, std::move(message)};
}

QuarrixError QuarrixError::error_in_thread(std::string message) {
  return {QuarrixErrorKind::ErrorInThread, {}, std::move(message)};
}

QuarrixError QuarrixError::index_builder_missing_argument(std::string name) {
  return {QuarrixErrorKind::IndexBuilderMissingArgument, {}, std::move(name)};
}

QuarrixError QuarrixError::schema_error(std::string message) {
  return {QuarrixErrorKind::SchemaError, {}, std::move(message)};
}

QuarrixError QuarrixError::system_error(std::string message) {
  return {QuarrixErrorKind::SystemError, {}, std::move(message)};
}

QuarrixError QuarrixError::internal_error(std::string message) {
  return {QuarrixErrorKind::InternalError, {}, std::move(message)};
}

QuarrixError QuarrixError::data_corruption(std::string comment) {
  // Goes through the DataCorruption conversion so that the payload is set; text() dereferences it
  // for this kind.
  return QuarrixError(DataCorruption::comment_only(std::move(comment)));
}

// Returns a reference into this error, valid no longer than the error itself, or the shared empty
// string when there is no message. A caller cannot tell an absent message from an empty one here.
const std::string& QuarrixError::message() const {
  static const std::string* const kEmpty = new std::string();  // never destroyed, for late threads
  return message_ ? *message_ : *kEmpty;
}

const char* quarrix_error_kind_name(QuarrixErrorKind kind) {
  // Indexed by the enumerator's number, so the order must match the enum exactly: SchemaError is
  // 13 and its name is the fourteenth entry. A kind added to the enum without a name here would
  // read past the end.
  static constexpr const char* kNames[] = {
      "AggregationError", "OpenDirectoryError", "OpenReadError", "OpenWriteError",
      "IndexAlreadyExists", "LockFailure", "IoError", "DataCorruption",
      "Poisoned", "FieldNotFound", "InvalidArgument", "ErrorInThread",
      "IndexBuilderMissingArgument", "SchemaError", "SystemError", "IncompatibleIndex",
      "InternalError", "DeserializeError"};
  return kNames[static_cast<std::size_t>(kind)];
}

// Payloads that are errors themselves are mostly embedded in their diagnostic form, so a missing
// file "a" reads 'FileDoesNotExist("a")' inside the quotes. Aggregation, I/O and deserialize
// errors use their text() instead. The exact wording, odd punctuation included, is pinned by the
// tests.
std::string QuarrixError::text() const {
  switch (kind_) {
    case QuarrixErrorKind::AggregationError: return aggregation_error()->text();
    case QuarrixErrorKind::OpenDirectoryError:
      return "Failed to open the directory: '" + open_directory_error()->diagnostic() + "'";
    case QuarrixErrorKind::OpenReadError:
      return "Failed to open file for read: '" + open_read_error()->diagnostic() + "'";
    case QuarrixErrorKind::OpenWriteError:
      return "Failed to open file for write: '" + open_write_error()->diagnostic() + "'";
    case QuarrixErrorKind::IndexAlreadyExists: return "Index already exists";
    case QuarrixErrorKind::LockFailure: {
      // Quoted before wrapping, since optional_diagnostic takes already rendered text: the message
      // m becomes Some("m"), and no message becomes None.
      const std::optional<std::string> note = message_ ? std::optional(quoted_text(*message_)) : std::nullopt;
      return "Failed to acquire Lockfile: " + lock_acquire_error()->diagnostic() + ". " +
             optional_diagnostic(note, false);
    }
    // Two dereferences: io_error() points at the shared owner inside the payload, and the owner
    // points at the error.
    case QuarrixErrorKind::IoError: return "An IO error occurred: '" + (*io_error())->text() + "'";
    case QuarrixErrorKind::DataCorruption: return "Data corrupted: '" + data_corruption()->diagnostic() + "'";
    case QuarrixErrorKind::Poisoned: return "A thread holding the locked panicked and poisoned the lock";
    case QuarrixErrorKind::FieldNotFound: return "The field does not exist: '" + message() + "'";
    case QuarrixErrorKind::InvalidArgument: return "An invalid argument was passed: '" + message() + "'";
    case QuarrixErrorKind::ErrorInThread: return "An error occurred in a thread: '" + message() + "'";
    case QuarrixErrorKind::IndexBuilderMissingArgument:
      return "Missing required index builder argument when open/create index: '" + message() + "'";
    case QuarrixErrorKind::SchemaError: return "Schema error: '" + message() + "'";
    case QuarrixErrorKind::SystemError: return "System error.'" + message() + "'";
    // No prefix is added; the incompatibility's diagnostic form is already a full sentence for the
    // user.
    case QuarrixErrorKind::IncompatibleIndex: return incompatibility()->diagnostic();
    case QuarrixErrorKind::InternalError: return "Internal error: '" + message() + "'";
    case QuarrixErrorKind::DeserializeError: return "Deserialize error: " + deserialize_error()->text();
  }
  return {};
}

// Three shapes come out: the bare name for kinds without data, the name around a quoted message,
// and the name around the payload's own diagnostic. The multiline flag is handed down so that
// nested values break their lines as well.
std::string QuarrixError::diagnostic(bool multiline) const {
  const char* name = quarrix_error_kind_name(kind_);
  switch (kind_) {
    case QuarrixErrorKind::IndexAlreadyExists:
    case QuarrixErrorKind::Poisoned: return name;
    case QuarrixErrorKind::LockFailure: {
      const std::optional<std::string> note = message_ ? std::optional(quoted_text(*message_)) : std::nullopt;
      return tuple_diagnostic(name, {lock_acquire_error()->diagnostic(multiline), optional_diagnostic(note, multiline)},
                              multiline);
    }
    case QuarrixErrorKind::IoError: return tuple_diagnostic(name, {(*io_error())->diagnostic(multiline)}, multiline);
    case QuarrixErrorKind::FieldNotFound:
    case QuarrixErrorKind::InvalidArgument:
    case QuarrixErrorKind::ErrorInThread:
    case QuarrixErrorKind::IndexBuilderMissingArgument:
    case QuarrixErrorKind::SchemaError:
    case QuarrixErrorKind::SystemError:
    case QuarrixErrorKind::InternalError: return tuple_diagnostic(name, {quoted_text(message())}, multiline);
    // The kinds left over, such as OpenReadError or DataCorruption, keep their data in the payload
    // alone and share the code below.
    default: break;
  }
  // Finds the payload as an ErrorValue without naming its type. The visitor takes its argument by
  // reference, so the pointer leads into payload_ and stays valid for the call below.
  const ErrorValue* payload = std::visit(
      [](const auto& p) -> const ErrorValue* {
        // Decided at compile time per alternative: monostate and the shared I/O owner do not
        // derive from ErrorValue and need the null branch for the visitor to compile.
        if constexpr (std::is_base_of_v<ErrorValue, std::decay_t<decltype(p)>>) {
          return &p;
        } else {
          return nullptr;
        }
      },
      payload_);
  return tuple_diagnostic(name, {payload != nullptr ? payload->diagnostic(multiline) : std::string()}, multiline);
}

// The pointer leads into this error's payload, so it must not outlive the error. Kinds under
// default report no cause even when they hold a payload, as IoError and LockFailure do.
const ErrorValue* QuarrixError::cause() const {
  switch (kind_) {
    case QuarrixErrorKind::OpenDirectoryError: return open_directory_error();
    case QuarrixErrorKind::OpenReadError: return open_read_error();
    case QuarrixErrorKind::OpenWriteError: return open_write_error();
    // Skips the aggregation error itself, whose text() is already this error's text, and hands on
    // what that error wraps; the result may be null.
    case QuarrixErrorKind::AggregationError: return aggregation_error()->cause();
    default: return nullptr;
  }
}

}  // namespace quarrix
