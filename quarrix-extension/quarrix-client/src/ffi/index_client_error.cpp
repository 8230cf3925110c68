/*
 * Builds JSON errors with their position and renders an error of any kind as the text callers see.
 * The payload is either an engine error or a plain string, and the kind picks the prefix put
 * before the string.
 */
#include "quarrix-extension/quarrix-client/src/ffi/index_client_error.hpp"

#include "platform/json/json_variant.hpp"

namespace quarrix::client {

IndexClientError IndexClientError::json(std::string message,
                                        std::optional<std::pair<std::uint32_t, std::uint32_t>> line_column) {
  if (line_column) {
    message += " at line " + std::to_string(line_column->first) + " column " + std::to_string(line_column->second);
  }
  return {Kind::Json, std::move(message)};
}

IndexClientError IndexClientError::json(const plat::Error& reader_error) {
  auto placed = plat::json::split_position(reader_error.message());
  std::optional<std::pair<std::uint32_t, std::uint32_t>> line_column;
  if (placed.position) line_column = std::make_pair(placed.position->line, placed.position->column);
  return json(std::move(placed.description), line_column);
}

std::string IndexClientError::to_string() const {
  // Must come first: the std::get below would throw for a payload holding an engine error.
  if (const auto* e = std::get_if<QuarrixError>(&payload_)) return "quarrix: " + e->text();
  const std::string& text = std::get<std::string>(payload_);
  switch (kind_) {
    case Kind::Arrow: return "arrow: " + text;
    case Kind::Io: return "io: " + text;
    case Kind::Json: return "json: " + text;
    case Kind::Other: return text;
    case Kind::IndexNotFound: return "index not found: " + text;
    case Kind::SchemaMismatch: return "schema mismatch: " + text;
    case Kind::S3: return "s3: " + text;
    case Kind::Filter: return "filter: " + text;
    case Kind::Quarrix: break;
  }
  return text;
}

}  // namespace quarrix::client
