#pragma once
// QuarrixError: the one error value of the full-text engine, and the engine's result type.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "quarrix/src/error/companion_errors.hpp"
#include "quarrix/src/error/diagnostic_form.hpp"
#include "quarrix/src/error/io_error.hpp"

namespace quarrix {

// The variants of QuarrixError; the number is the variant's number.
enum class QuarrixErrorKind : std::uint8_t {
  AggregationError = 0,
  OpenDirectoryError = 1,
  OpenReadError = 2,
  OpenWriteError = 3,
  IndexAlreadyExists = 4,
  LockFailure = 5,
  IoError = 6,
  DataCorruption = 7,
  Poisoned = 8,
  FieldNotFound = 9,
  InvalidArgument = 10,
  ErrorInThread = 11,
  IndexBuilderMissingArgument = 12,
  SchemaError = 13,
  SystemError = 14,
  IncompatibleIndex = 15,
  InternalError = 16,
  DeserializeError = 17,
};

class QuarrixError final : public ErrorValue {
 public:
  // The wrapping conversions: an I/O error goes under IoError in a new shared owner, a companion
  // value under the variant of the same name.
  QuarrixError(IoError io) : QuarrixError(share(std::move(io))) {}  // NOLINT(google-explicit-constructor)
  QuarrixError(SharedIoError io);                                     // NOLINT(google-explicit-constructor)
  QuarrixError(AggregationError e);                                   // NOLINT(google-explicit-constructor)
  QuarrixError(OpenDirectoryError e);                                 // NOLINT(google-explicit-constructor)
  QuarrixError(OpenReadError e);                                      // NOLINT(google-explicit-constructor)
  QuarrixError(OpenWriteError e);                                     // NOLINT(google-explicit-constructor)
  QuarrixError(DataCorruption e);                                     // NOLINT(google-explicit-constructor)
  QuarrixError(IndexIncompatibility e);                               // NOLINT(google-explicit-constructor)
  QuarrixError(DeserializeError e);                                   // NOLINT(google-explicit-constructor)

  static QuarrixError index_already_exists();
  static QuarrixError lock_failure(LockAcquireError error, std::optional<std::string> message);
  static QuarrixError poisoned();
  static QuarrixError field_not_found(std::string name);
  static QuarrixError invalid_argument(std::string message);
  static QuarrixError error_in_thread(std::string message);
  static QuarrixError index_builder_missing_argument(std::string name);
  static QuarrixError schema_error(std::string message);
  static QuarrixError system_error(std::string message);
  static QuarrixError internal_error(std::string message);
  // DataCorruption without a file path.
  static QuarrixError data_corruption(std::string comment);

  QuarrixErrorKind kind() const { return kind_; }

  // The message of FieldNotFound, InvalidArgument, ErrorInThread, IndexBuilderMissingArgument,
  // SchemaError, SystemError, InternalError and LockFailure's optional message; empty otherwise.
  const std::string& message() const;

  // The payload of the variant, or nullptr for another variant.
  const AggregationError* aggregation_error() const { return std::get_if<AggregationError>(&payload_); }
  const OpenDirectoryError* open_directory_error() const { return std::get_if<OpenDirectoryError>(&payload_); }
  const OpenReadError* open_read_error() const { return std::get_if<OpenReadError>(&payload_); }
  const OpenWriteError* open_write_error() const { return std::get_if<OpenWriteError>(&payload_); }
  const LockAcquireError* lock_acquire_error() const { return std::get_if<LockAcquireError>(&payload_); }
  const SharedIoError* io_error() const { return std::get_if<SharedIoError>(&payload_); }
  const DataCorruption* data_corruption() const { return std::get_if<DataCorruption>(&payload_); }
  const IndexIncompatibility* incompatibility() const { return std::get_if<IndexIncompatibility>(&payload_); }
  const DeserializeError* deserialize_error() const { return std::get_if<DeserializeError>(&payload_); }

  std::string text() const override;
  std::string diagnostic(bool multiline = false) const override;
  const ErrorValue* cause() const override;

 private:
  using Payload = std::variant<std::monostate, AggregationError, OpenDirectoryError, OpenReadError, OpenWriteError,
                               LockAcquireError, SharedIoError, DataCorruption, IndexIncompatibility,
                               DeserializeError>;

  QuarrixError(QuarrixErrorKind kind, Payload payload, std::optional<std::string> message = std::nullopt)
      : kind_(kind), payload_(std::move(payload)), message_(std::move(message)) {}

  QuarrixErrorKind kind_;
  Payload payload_;
  std::optional<std::string> message_;
};

template <typename T>
using Result = tl::expected<T, QuarrixError>;
using Status = tl::expected<void, QuarrixError>;

inline tl::unexpected<QuarrixError> fail(QuarrixError error) { return tl::unexpected<QuarrixError>(std::move(error)); }

// The kind name, e.g. "SchemaError".
const char* quarrix_error_kind_name(QuarrixErrorKind kind);

}  // namespace quarrix
