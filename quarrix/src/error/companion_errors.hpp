/*
 * Declares error values that share one pattern: a Kind selects the variant, and the other fields
 * hold the payload of that variant. Static factories or constructors fill the payload, the
 * accessors expose it, and text() and diagnostic() render it through the ErrorValue interface. An
 * accessor does not check the kind, so callers should look at kind() before relying on a payload.
 * Errors can nest: an index incompatibility sits inside a read error, and a date-histogram error
 * inside an aggregation error. DeleteFileError is a plain struct outside this hierarchy.
 */
#pragma once
// The error values that QuarrixError carries: failures to open directories and files, lock
// acquisition, data corruption, index incompatibility, stored-value decoding and aggregations, and
// the managed directory's file-deletion error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "quarrix/src/error/diagnostic_form.hpp"
#include "quarrix/src/error/io_error.hpp"

namespace quarrix {

// Engine version and index format version, as recorded in every file footer.
struct Version {
  // Major and minor appear in the advice of IndexIncompatibility, which suggests an engine release
  // for the index.
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  // Counted separately from the engine version; this is the number shown on both sides of a format
  // mismatch.
  std::uint32_t index_format_version = 0;
  // Compares all four numbers, so two versions with the same index format but different patch
  // levels are unequal.
  friend bool operator==(const Version&, const Version&) = default;
};

// An index written by an incompatible engine.
class IndexIncompatibility final : public ErrorValue {
 public:
  enum class Kind { FormatVersionMismatch, DocStoreCompressionMismatch };

  static IndexIncompatibility format_version_mismatch(Version library, Version index);
  static IndexIncompatibility doc_store_compression_mismatch(std::string library_compression,
                                                             std::string index_compression);

  Kind kind() const { return kind_; }
  // The versions are meaningful for FormatVersionMismatch only; for the other kind they are all
  // zeros.
  const Version& library_version() const { return library_version_; }
  const Version& index_version() const { return index_version_; }
  // Empty unless the kind is DocStoreCompressionMismatch.
  const std::string& library_compression() const { return library_compression_; }
  const std::string& index_compression() const { return index_compression_; }

  // Both forms are the full explanation.
  std::string text() const override { return diagnostic(); }
  std::string diagnostic(bool multiline = false) const override;

 private:
  // A default-constructed object is a format mismatch between two zero versions; the factories
  // overwrite this.
  Kind kind_ = Kind::FormatVersionMismatch;
  Version library_version_;
  Version index_version_;
  std::string library_compression_;
  std::string index_compression_;
};

// Failure to open or create a directory. The factories are the way to get a consistent value,
// since they set the kind together with the fields it needs.
class OpenDirectoryError final : public ErrorValue {
 public:
  enum class Kind { DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError };

  static OpenDirectoryError does_not_exist(std::filesystem::path path);
  static OpenDirectoryError not_a_directory(std::filesystem::path path);
  static OpenDirectoryError failed_to_create_temp_dir(SharedIoError io_error);
  static OpenDirectoryError io_error(SharedIoError io_error, std::filesystem::path directory_path);

  Kind kind() const { return kind_; }
  // Empty for FailedToCreateTempDir, which reports only an I/O error.
  const std::filesystem::path& path() const { return path_; }
  // Set by the factories for FailedToCreateTempDir and IoError; do not dereference it for the
  // other kinds.
  const SharedIoError& io() const { return io_; }

  std::string text() const override;
  std::string diagnostic(bool multiline = false) const override;

 private:
  // The default kind needs no I/O error, so even a default-constructed object can be rendered
  // without dereferencing io_.
  Kind kind_ = Kind::DoesNotExist;
  std::filesystem::path path_;
  SharedIoError io_;
};

// Failure to open a file for reading, including the case where the file belongs to an index this
// engine cannot use.
class OpenReadError final : public ErrorValue {
 public:
  enum class Kind { FileDoesNotExist, IoError, IncompatibleIndex };

  static OpenReadError file_does_not_exist(std::filesystem::path path);
  static OpenReadError io_error(SharedIoError io_error, std::filesystem::path filepath);
  static OpenReadError incompatible_index(IndexIncompatibility incompatibility);

  Kind kind() const { return kind_; }
  // Empty for IncompatibleIndex, whose factory takes no path.
  const std::filesystem::path& path() const { return path_; }
  const SharedIoError& io() const { return io_; }
  const std::optional<IndexIncompatibility>& incompatibility() const { return incompatibility_; }

  std::string text() const override;
  std::string diagnostic(bool multiline = false) const override;

 private:
  Kind kind_ = Kind::FileDoesNotExist;
  std::filesystem::path path_;
  SharedIoError io_;
  // Engaged only for IncompatibleIndex; the renderers dereference it for that kind without asking
  // whether it holds a value.
  std::optional<IndexIncompatibility> incompatibility_;
};

// Failure to create a file for writing. Both variants carry the path, and only IoError carries an
// underlying error.
class OpenWriteError final : public ErrorValue {
 public:
  enum class Kind { FileAlreadyExists, IoError };

  static OpenWriteError file_already_exists(std::filesystem::path path);
  static OpenWriteError io_error(SharedIoError io_error, std::filesystem::path filepath);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  const SharedIoError& io() const { return io_; }

  std::string text() const override;
  std::string diagnostic(bool multiline = false) const override;

 private:
  Kind kind_ = Kind::FileAlreadyExists;
  std::filesystem::path path_;
  SharedIoError io_;
};

// Why a lock file cannot be taken. Only a diagnostic form; the text form is the same.
class LockAcquireError final : public ErrorValue {
 public:
  enum class Kind { LockBusy, IoError };

  // Passes a null I/O error, so io() must be checked, or kind() consulted, before it is
  // dereferenced.
  static LockAcquireError lock_busy() { return LockAcquireError(Kind::LockBusy, nullptr); }
  static LockAcquireError io_error(SharedIoError io) { return LockAcquireError(Kind::IoError, std::move(io)); }

  Kind kind() const { return kind_; }
  const SharedIoError& io() const { return io_; }

  std::string text() const override { return diagnostic(); }
  std::string diagnostic(bool multiline = false) const override;

 private:
  // Private, so outside code picks one of the two factories and cannot pair a kind with the wrong
  // payload.
  LockAcquireError(Kind kind, SharedIoError io) : kind_(kind), io_(std::move(io)) {}
  Kind kind_;
  SharedIoError io_;
};

// A comment and, when known, the file it was found in. Its diagnostic form is the explanation
// "Data corruption (in file `"path"`): comment."; the text form is the same.
class DataCorruption final : public ErrorValue {
 public:
  // An absent path, unlike an empty one, leaves the file part out of the message.
  static DataCorruption comment_only(std::string comment) { return DataCorruption(std::nullopt, std::move(comment)); }
  DataCorruption(std::optional<std::filesystem::path> filepath, std::string comment)
      : filepath_(std::move(filepath)), comment_(std::move(comment)) {}

  const std::optional<std::filesystem::path>& filepath() const { return filepath_; }
  const std::string& comment() const { return comment_; }

  std::string text() const override { return diagnostic(); }
  std::string diagnostic(bool multiline = false) const override;

 private:
  std::optional<std::filesystem::path> filepath_;
  std::string comment_;
};

// The numeric values index the name table in document_value_type_name. A new enumerator needs its
// name at the same position there, or later names shift.
enum class DocumentValueType : std::uint8_t {
  Null,
  String,
  U64,
  I64,
  F64,
  DateTime,
  Facet,
  Bytes,
  IpAddr,
  Bool,
  PreTokStr,
  Array,
  Object,
  JSONObject,
};

// Returns a pointer to a string literal, which the caller must not free.
const char* document_value_type_name(DocumentValueType type);

// Failure to decode a stored value of the document store.
class DeserializeError final : public ErrorValue {
 public:
  enum class Kind { UnsupportedType, TypeMismatch, CorruptedValue, Custom, UnsupportedVersion };

  static DeserializeError unsupported_type(DocumentValueType type);
  static DeserializeError type_mismatch(DocumentValueType expected, DocumentValueType actual);
  static DeserializeError corrupted_value(SharedIoError io_error);
  static DeserializeError custom(std::string message);
  static DeserializeError unsupported_version(std::uint32_t found, std::uint32_t max_supported);

  Kind kind() const { return kind_; }

  std::string text() const override;
  std::string diagnostic(bool multiline = false) const override;

 private:
  // Custom with an empty message is the default, which renders without needing an I/O error.
  Kind kind_ = Kind::Custom;
  DocumentValueType expected_ = DocumentValueType::Null;
  // Holds the offending type for UnsupportedType as well as the found type for TypeMismatch.
  DocumentValueType actual_ = DocumentValueType::Null;
  SharedIoError io_;
  std::string message_;
  std::uint32_t found_ = 0;
  std::uint32_t max_supported_ = 0;
};

// A date-histogram interval or offset that cannot be parsed; every variant carries the input.
class DateHistogramParseError final : public ErrorValue {
 public:
  enum class Kind { UnitNotRecognized, NumberMissing, UnitMissing, InvalidOffset, OutOfBounds };

  // There is no default constructor, so an error of this type has its kind and input from the
  // start.
  DateHistogramParseError(Kind kind, std::string input) : kind_(kind), input_(std::move(input)) {}

  Kind kind() const { return kind_; }
  const std::string& input() const { return input_; }

  std::string text() const override;
  std::string diagnostic(bool multiline = false) const override;

 private:
  Kind kind_;
  std::string input_;
};

// Limits and requests of aggregations.
class AggregationError final : public ErrorValue {
 public:
  // The DateHistogramParseError enumerator shares its name with the wrapped class; the scoped enum
  // keeps the two apart.
  enum class Kind { InternalError, InvalidRequest, DateHistogramParseError, MemoryExceeded, BucketLimitExceeded };

  static AggregationError internal_error(std::string message);
  static AggregationError invalid_request(std::string message);
  static AggregationError date_histogram_parse_error(DateHistogramParseError error);
  // Both arguments are bytes, unlike the bucket variant below, which takes plain counts.
  static AggregationError memory_exceeded(std::uint64_t limit, std::uint64_t current);
  static AggregationError bucket_limit_exceeded(std::uint32_t limit, std::uint32_t current);

  Kind kind() const { return kind_; }

  std::string text() const override;
  std::string diagnostic(bool multiline = false) const override;
  // The wrapped date-histogram error, when this is one.
  const ErrorValue* cause() const override;

 private:
  Kind kind_ = Kind::InternalError;
  std::string message_;
  // Optional because the wrapped class cannot be default-constructed, while the factories start
  // from an empty AggregationError.
  std::optional<DateHistogramParseError> date_error_;
  // Shared by MemoryExceeded and BucketLimitExceeded, in bytes for the first and in buckets for
  // the second.
  std::uint64_t limit_ = 0;
  std::uint64_t current_ = 0;
};

// Failure of the managed directory to delete a file. It has no text of its own.
struct DeleteFileError {
  enum class Kind { FileDoesNotExist, IoError };
  // Nothing here ties the kind to io_error; code that builds the struct has to set both
  // consistently.
  Kind kind = Kind::FileDoesNotExist;
  std::filesystem::path filepath;
  SharedIoError io_error;
};

}  // namespace quarrix
