/*
 * Builds error values and renders them in two forms: text() as a sentence, and diagnostic() mostly
 * as a variant name with its payload, laid out by tuple_diagnostic or struct_diagnostic. A factory
 * here starts from a default-constructed object, sets kind_ and fills the fields that kind uses;
 * the renderers switch on kind_ and read those same fields. The two sides must agree, because the
 * nested I/O errors and optionals are dereferenced without a check. IndexIncompatibility and
 * DataCorruption give a full explanation in both forms.
 */
#include "quarrix/src/error/companion_errors.hpp"

#include "quarrix/src/error/byte_count_text.hpp"

namespace quarrix {

// ---- IndexIncompatibility ----

IndexIncompatibility IndexIncompatibility::format_version_mismatch(Version library, Version index) {
  // The order of the arguments matters: diagnostic takes its advice from the index version, so
  // swapping them would recommend the wrong engine. The compression strings stay empty for this
  // kind.
  IndexIncompatibility e;
  e.kind_ = Kind::FormatVersionMismatch;
  e.library_version_ = library;
  e.index_version_ = index;
  return e;
}

IndexIncompatibility IndexIncompatibility::doc_store_compression_mismatch(std::string library_compression,
                                                                          std::string index_compression) {
  IndexIncompatibility e;
  e.kind_ = Kind::DocStoreCompressionMismatch;
  e.library_compression_ = std::move(library_compression);
  e.index_compression_ = std::move(index_compression);
  return e;
}

// The flag is unnamed because the result is one line in either mode. For library format 7 and an
// index of format 6 recorded with version 0.22, it reads "Library version: 7, index version: 6.
// Change quarrix to a version compatible with index format 6 (e.g. 0.22.x) and rebuild your
// project."
std::string IndexIncompatibility::diagnostic(bool) const {
  if (kind_ == Kind::FormatVersionMismatch) {
    const std::string index_format = std::to_string(index_version_.index_format_version);
    const std::string err = "Library version: " + std::to_string(library_version_.index_format_version) +
                            ", index version: " + index_format;
    // The advice uses the index's major and minor numbers, because the engine has to be matched to
    // the existing index. The patch number is replaced by "x".
    const std::string advice = "Change quarrix to a version compatible with index format " + index_format +
                               " (e.g. " + std::to_string(index_version_.major) + "." +
                               std::to_string(index_version_.minor) + ".x) and rebuild your project.";
    return err + ". " + advice;
  }
  const std::string err = "Library was compiled with " + quoted_text(library_compression_) +
                          " compression, index was compressed with " + quoted_text(index_compression_);
  // Here too the index decides: the advice names its compression, not the one the library was
  // built with.
  const std::string advice = "Change the feature flag to " + quoted_text(index_compression_) + " and rebuild the library";
  return err + ". " + advice;
}

// ---- OpenDirectoryError ----

OpenDirectoryError OpenDirectoryError::does_not_exist(std::filesystem::path path) {
  // io_ is left unset, so the DoesNotExist cases below must not read it; the same goes for
  // NotADirectory.
  OpenDirectoryError e;
  e.kind_ = Kind::DoesNotExist;
  e.path_ = std::move(path);
  return e;
}

OpenDirectoryError OpenDirectoryError::not_a_directory(std::filesystem::path path) {
  OpenDirectoryError e;
  e.kind_ = Kind::NotADirectory;
  e.path_ = std::move(path);
  return e;
}

// No path is known for this kind, so path_ stays empty. The I/O error must be non-null, because
// both renderers dereference it.
OpenDirectoryError OpenDirectoryError::failed_to_create_temp_dir(SharedIoError io_error) {
  OpenDirectoryError e;
  e.kind_ = Kind::FailedToCreateTempDir;
  e.io_ = std::move(io_error);
  return e;
}

// Both fields are needed: text and diagnostic report the I/O error together with the directory. A
// null io_error would be dereferenced there.
OpenDirectoryError OpenDirectoryError::io_error(SharedIoError io_error, std::filesystem::path directory_path) {
  OpenDirectoryError e;
  e.kind_ = Kind::IoError;
  e.io_ = std::move(io_error);
  e.path_ = std::move(directory_path);
  return e;
}

// The temporary-directory case embeds the I/O error's text, while the IoError case embeds its
// diagnostic form and renders the path with path_diagnostic, where the first two cases use
// path_text.
std::string OpenDirectoryError::text() const {
  switch (kind_) {
    case Kind::DoesNotExist: return "Directory does not exist: '" + path_text(path_) + "'.";
    case Kind::NotADirectory: return "Path exists but is not a directory: '" + path_text(path_) + "'.";
    case Kind::FailedToCreateTempDir: return "Failed to create a temporary directory: '" + io_->text() + "'.";
    case Kind::IoError:
      return "IoError '" + io_->diagnostic() + "' while create directory in: '" + path_diagnostic(path_) + "'.";
  }
  // Reached only when kind_ holds a value outside the enumerators; the result is then an empty
  // string. The other switches on kind_ end the same way.
  return {};
}

// The multiline flag goes to the nested error as well as to the wrapper. The nested error is
// rendered first with its own line breaks, and the wrapper then indents those lines one level
// deeper.
std::string OpenDirectoryError::diagnostic(bool multiline) const {
  switch (kind_) {
    case Kind::DoesNotExist: return tuple_diagnostic("DoesNotExist", {path_diagnostic(path_)}, multiline);
    case Kind::NotADirectory: return tuple_diagnostic("NotADirectory", {path_diagnostic(path_)}, multiline);
    case Kind::FailedToCreateTempDir:
      return tuple_diagnostic("FailedToCreateTempDir", {io_->diagnostic(multiline)}, multiline);
    case Kind::IoError:
      return struct_diagnostic(
          "IoError", {{"io_error", io_->diagnostic(multiline)}, {"directory_path", path_diagnostic(path_)}},
          multiline);
  }
  return {};
}

// ---- OpenReadError ----

OpenReadError OpenReadError::file_does_not_exist(std::filesystem::path path) {
  // This kind carries nothing but the path; io_ and incompatibility_ stay unset and must not be
  // read for it.
  OpenReadError e;
  e.kind_ = Kind::FileDoesNotExist;
  e.path_ = std::move(path);
  return e;
}

OpenReadError OpenReadError::io_error(SharedIoError io_error, std::filesystem::path filepath) {
  OpenReadError e;
  e.kind_ = Kind::IoError;
  e.io_ = std::move(io_error);
  e.path_ = std::move(filepath);
  return e;
}

// Neither a path nor an I/O error is stored, so the message cannot say which file was affected.
OpenReadError OpenReadError::incompatible_index(IndexIncompatibility incompatibility) {
  OpenReadError e;
  e.kind_ = Kind::IncompatibleIndex;
  e.incompatibility_ = std::move(incompatibility);
  return e;
}

// The missing file is rendered with path_diagnostic, but the I/O case uses path_text. The
// incompatibility is asked for its diagnostic, which for that type is the same string as its text.
std::string OpenReadError::text() const {
  switch (kind_) {
    case Kind::FileDoesNotExist: return "Files does not exist: " + path_diagnostic(path_);
    case Kind::IoError:
      return "IoError: '" + io_->diagnostic() + "' happened while opening the following file for Read: " +
             path_text(path_) + ".";
    case Kind::IncompatibleIndex: return "Index version unsupported: " + incompatibility_->diagnostic();
  }
  return {};
}

std::string OpenReadError::diagnostic(bool multiline) const {
  switch (kind_) {
    case Kind::FileDoesNotExist: return tuple_diagnostic("FileDoesNotExist", {path_diagnostic(path_)}, multiline);
    case Kind::IoError:
      return struct_diagnostic("IoError",
                               {{"io_error", io_->diagnostic(multiline)}, {"filepath", path_diagnostic(path_)}},
                               multiline);
    // The flag is passed on for uniformity, but the incompatibility ignores it, so its explanation
    // stays on one line inside the wrapper.
    case Kind::IncompatibleIndex:
      return tuple_diagnostic("IncompatibleIndex", {incompatibility_->diagnostic(multiline)}, multiline);
  }
  return {};
}

// ---- OpenWriteError ----

OpenWriteError OpenWriteError::file_already_exists(std::filesystem::path path) {
  OpenWriteError e;
  e.kind_ = Kind::FileAlreadyExists;
  e.path_ = std::move(path);
  return e;
}

// The I/O error must be non-null, since it is dereferenced when the message is built, not here.
OpenWriteError OpenWriteError::io_error(SharedIoError io_error, std::filesystem::path filepath) {
  OpenWriteError e;
  e.kind_ = Kind::IoError;
  e.io_ = std::move(io_error);
  e.path_ = std::move(filepath);
  return e;
}

std::string OpenWriteError::text() const {
  switch (kind_) {
    case Kind::FileAlreadyExists: return "File already exists: '" + path_text(path_) + "'";
    case Kind::IoError:
      return "IoError '" + io_->diagnostic() + "' while opening file for write: '" + path_text(path_) + "'.";
  }
  return {};
}

// A variant with one unnamed payload takes the tuple form; the I/O variant has two named fields
// and takes the struct form, such as IoError { io_error: ..., filepath: ... }.
std::string OpenWriteError::diagnostic(bool multiline) const {
  switch (kind_) {
    case Kind::FileAlreadyExists: return tuple_diagnostic("FileAlreadyExists", {path_diagnostic(path_)}, multiline);
    case Kind::IoError:
      return struct_diagnostic("IoError",
                               {{"io_error", io_->diagnostic(multiline)}, {"filepath", path_diagnostic(path_)}},
                               multiline);
  }
  return {};
}

// ---- LockAcquireError, DataCorruption ----

std::string LockAcquireError::diagnostic(bool multiline) const {
  // This return has to come first: lock_busy stores a null I/O error, which the next line would
  // dereference.
  if (kind_ == Kind::LockBusy) return "LockBusy";
  return tuple_diagnostic("IoError", {io_->diagnostic(multiline)}, multiline);
}

// The file part appears only when a path is known. Without one, the comment "bad footer" gives
// "Data corruption: bad footer." The closing period is added here, so the comment should not bring
// its own.
std::string DataCorruption::diagnostic(bool) const {
  std::string out = "Data corruption";
  if (filepath_) out += " (in file `" + path_diagnostic(*filepath_) + "`)";
  out += ": " + comment_ + ".";
  return out;
}

// ---- DeserializeError ----

const char* document_value_type_name(DocumentValueType type) {
  // Indexed by the enumerator's numeric value, so the names must stay in the order of
  // DocumentValueType. Null is 0 and JSONObject is 13, the last of the 14 entries.
  static constexpr const char* kNames[] = {"Null",  "String", "U64",       "I64",   "F64",    "DateTime",  "Facet",
                                           "Bytes", "IpAddr", "Bool",      "PreTokStr", "Array", "Object", "JSONObject"};
  const auto index = static_cast<std::size_t>(type);
  // A value cast from a number beyond the table, such as 14, yields "Null" instead of reading past
  // the end.
  return index < std::size(kNames) ? kNames[index] : "Null";
}

// The type goes into actual_, the field that type_mismatch uses for the found type; expected_
// keeps its default and is not rendered for this kind.
DeserializeError DeserializeError::unsupported_type(DocumentValueType type) {
  DeserializeError e;
  e.kind_ = Kind::UnsupportedType;
  e.actual_ = type;
  return e;
}

// Both parameters have the same type, so a swapped call still compiles. Expected U64 and actual
// String read "Type Mismatch: Expected U64 but found String".
DeserializeError DeserializeError::type_mismatch(DocumentValueType expected, DocumentValueType actual) {
  DeserializeError e;
  e.kind_ = Kind::TypeMismatch;
  e.expected_ = expected;
  e.actual_ = actual;
  return e;
}

// The I/O error must be non-null, as both renderers dereference it.
DeserializeError DeserializeError::corrupted_value(SharedIoError io_error) {
  DeserializeError e;
  e.kind_ = Kind::CorruptedValue;
  e.io_ = std::move(io_error);
  return e;
}

DeserializeError DeserializeError::custom(std::string message) {
  DeserializeError e;
  e.kind_ = Kind::Custom;
  e.message_ = std::move(message);
  return e;
}

// The version found comes first and the highest supported one second, and both renderers keep that
// order.
DeserializeError DeserializeError::unsupported_version(std::uint32_t found, std::uint32_t max_supported) {
  DeserializeError e;
  e.kind_ = Kind::UnsupportedVersion;
  e.found_ = found;
  e.max_supported_ = max_supported;
  return e;
}

std::string DeserializeError::text() const {
  switch (kind_) {
    case Kind::UnsupportedType:
      return std::string("Unsupported Type: ") + document_value_type_name(actual_) +
             " cannot be deserialized from the given visitor";
    case Kind::TypeMismatch:
      return std::string("Type Mismatch: Expected ") + document_value_type_name(expected_) + " but found " +
             document_value_type_name(actual_);
    case Kind::CorruptedValue: return "The value could not be read: " + io_->text();
    // A custom message is returned unchanged as text, whereas diagnostic quotes and escapes it.
    case Kind::Custom: return message_;
    case Kind::UnsupportedVersion:
      return "Version " + std::to_string(found_) + ", Max version supported: " + std::to_string(max_supported_);
  }
  return {};
}

// For found version 3 and maximum 2 the one-line form is UnsupportedVersion(3, 2), while a type
// mismatch names its fields, as in TypeMismatch { expected: U64, actual: String }.
std::string DeserializeError::diagnostic(bool multiline) const {
  switch (kind_) {
    case Kind::UnsupportedType:
      return tuple_diagnostic("UnsupportedType", {document_value_type_name(actual_)}, multiline);
    case Kind::TypeMismatch:
      return struct_diagnostic(
          "TypeMismatch",
          {{"expected", document_value_type_name(expected_)}, {"actual", document_value_type_name(actual_)}},
          multiline);
    case Kind::CorruptedValue: return tuple_diagnostic("CorruptedValue", {io_->diagnostic(multiline)}, multiline);
    case Kind::Custom: return tuple_diagnostic("Custom", {quoted_text(message_)}, multiline);
    case Kind::UnsupportedVersion:
      return tuple_diagnostic("UnsupportedVersion", {std::to_string(found_), std::to_string(max_supported_)},
                              multiline);
  }
  return {};
}

// ---- DateHistogramParseError ----

namespace {

// Pairs the variant name used by diagnostic with the opening words used by text, so both renderers
// share one switch. Each lead ends in a space because the quoted input is appended directly.
struct DateHistogramVariant {
  const char* name;
  const char* lead;
};

DateHistogramVariant date_histogram_variant(DateHistogramParseError::Kind kind) {
  using Kind = DateHistogramParseError::Kind;
  switch (kind) {
    case Kind::UnitNotRecognized: return {"UnitNotRecognized", "Unit not recognized in passed String "};
    case Kind::NumberMissing: return {"NumberMissing", "Number not found in passed String "};
    case Kind::UnitMissing: return {"UnitMissing", "Unit not found in passed String "};
    case Kind::InvalidOffset: return {"InvalidOffset", "passed offset is invalid "};
    case Kind::OutOfBounds: return {"OutOfBounds", "passed value is out of bounds: "};
  }
  // A kind outside the enumerators is described as OutOfBounds, so name and lead are non-null in
  // every case.
  return {"OutOfBounds", "passed value is out of bounds: "};
}

}  // namespace

// UnitMissing with the input 30 gives: Unit not found in passed String "30". The diagnostic form
// of the same error is UnitMissing("30").
std::string DateHistogramParseError::text() const { return date_histogram_variant(kind_).lead + quoted_text(input_); }

std::string DateHistogramParseError::diagnostic(bool multiline) const {
  return tuple_diagnostic(date_histogram_variant(kind_).name, {quoted_text(input_)}, multiline);
}

// ---- AggregationError ----

AggregationError AggregationError::internal_error(std::string message) {
  AggregationError e;
  e.kind_ = Kind::InternalError;
  e.message_ = std::move(message);
  return e;
}

AggregationError AggregationError::invalid_request(std::string message) {
  AggregationError e;
  e.kind_ = Kind::InvalidRequest;
  e.message_ = std::move(message);
  return e;
}

// Sets kind_ and date_error_ together; the renderers and cause dereference the optional on the
// strength of kind_ alone.
AggregationError AggregationError::date_histogram_parse_error(DateHistogramParseError error) {
  AggregationError e;
  e.kind_ = Kind::DateHistogramParseError;
  e.date_error_ = std::move(error);
  return e;
}

// Both numbers are byte counts and are rendered with units.
AggregationError AggregationError::memory_exceeded(std::uint64_t limit, std::uint64_t current) {
  AggregationError e;
  e.kind_ = Kind::MemoryExceeded;
  e.limit_ = limit;
  e.current_ = current;
  return e;
}

// The 32-bit counts widen into the same 64-bit fields that hold byte counts for MemoryExceeded, so
// kind_ decides how they are to be read.
AggregationError AggregationError::bucket_limit_exceeded(std::uint32_t limit, std::uint32_t current) {
  AggregationError e;
  e.kind_ = Kind::BucketLimitExceeded;
  e.limit_ = limit;
  e.current_ = current;
  return e;
}

// Messages are quoted and escaped here too, not only in diagnostic. A memory limit of 500,000,000
// prints as "500.00 MB", whereas a bucket limit of 65000 prints as the plain number.
std::string AggregationError::text() const {
  switch (kind_) {
    case Kind::InternalError: return "InternalError: " + quoted_text(message_);
    case Kind::InvalidRequest: return "InvalidRequest: " + quoted_text(message_);
    case Kind::DateHistogramParseError: return "Date histogram parse error: " + date_error_->diagnostic();
    case Kind::MemoryExceeded:
      return "Aborting aggregation because memory limit was exceeded. Limit: " + format_byte_count(limit_) +
             ", Current: " + format_byte_count(current_);
    case Kind::BucketLimitExceeded:
      return "Aborting aggregation because bucket limit was exceeded. Limit: " + std::to_string(limit_) +
             ", Current: " + std::to_string(current_);
  }
  return {};
}

std::string AggregationError::diagnostic(bool multiline) const {
  switch (kind_) {
    case Kind::InternalError: return tuple_diagnostic("InternalError", {quoted_text(message_)}, multiline);
    case Kind::InvalidRequest: return tuple_diagnostic("InvalidRequest", {quoted_text(message_)}, multiline);
    case Kind::DateHistogramParseError:
      // The inner error is wrapped by its own variant name, giving for example
      // DateHistogramParseError(UnitMissing("30")).
      return tuple_diagnostic("DateHistogramParseError", {date_error_->diagnostic(multiline)}, multiline);
    case Kind::MemoryExceeded:
      return struct_diagnostic("MemoryExceeded",
                               {{"limit", format_byte_count(limit_)}, {"current", format_byte_count(current_)}},
                               multiline);
    case Kind::BucketLimitExceeded:
      return struct_diagnostic("BucketLimitExceeded",
                               {{"limit", std::to_string(limit_)}, {"current", std::to_string(current_)}},
                               multiline);
  }
  return {};
}

// The pointer refers to the error stored inside this object, so it is valid only while this object
// lives and is not reassigned. For the other kinds date_error_ is empty and must not be
// dereferenced.
const ErrorValue* AggregationError::cause() const {
  return kind_ == Kind::DateHistogramParseError ? &*date_error_ : nullptr;
}

}  // namespace quarrix
