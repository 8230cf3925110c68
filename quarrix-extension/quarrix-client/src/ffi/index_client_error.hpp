#pragma once
// IndexClientError: the error value of the index client's entry points. Its displayed text is what an
// entry point leaves as the thread's last error.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "platform/error/error.hpp"
#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix::client {

class IndexClientError {
 public:
  enum class Kind : std::uint8_t { Quarrix, Arrow, Io, Json, Other, IndexNotFound, SchemaMismatch, S3, Filter };

  // The engine's error, shown as "quarrix: " and its text.
  IndexClientError(QuarrixError error)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Quarrix), payload_(std::move(error)) {}

  static IndexClientError arrow(std::string text) { return {Kind::Arrow, std::move(text)}; }
  static IndexClientError io(std::string system_text) { return {Kind::Io, std::move(system_text)}; }
  // The JSON reader's message; " at line L column C" is appended when the position is known.
  static IndexClientError json(std::string message, std::optional<std::pair<std::uint32_t, std::uint32_t>> line_column);
  // A JSON reader's error whose message ends in the reader's own " at line L column C".
  static IndexClientError json(const plat::Error& reader_error);
  static IndexClientError other(std::string message) { return {Kind::Other, std::move(message)}; }
  static IndexClientError index_not_found(std::string message) { return {Kind::IndexNotFound, std::move(message)}; }
  static IndexClientError schema_mismatch(std::string message) { return {Kind::SchemaMismatch, std::move(message)}; }
  static IndexClientError s3(std::string message) { return {Kind::S3, std::move(message)}; }
  static IndexClientError filter(std::string message) { return {Kind::Filter, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The engine error of the Quarrix variant, else nullptr.
  const QuarrixError* quarrix_error() const { return std::get_if<QuarrixError>(&payload_); }

  // The displayed text: the variant's prefix ("quarrix: ", "arrow: ", "io: ", "json: ", none,
  // "index not found: ", "schema mismatch: ", "s3: ", "filter: ") and the carried text.
  std::string to_string() const;

 private:
  IndexClientError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

  Kind kind_;
  std::variant<std::string, QuarrixError> payload_;
};

template <typename T>
using ClientResult = tl::expected<T, IndexClientError>;

inline tl::unexpected<IndexClientError> client_fail(IndexClientError error) {
  return tl::unexpected<IndexClientError>(std::move(error));
}

}  // namespace quarrix::client
