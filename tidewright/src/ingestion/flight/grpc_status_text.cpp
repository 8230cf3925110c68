/*
 * Builds the text the writer shows for a failed gRPC call. The numeric code selects a fixed
 * sentence from a table, and the server's message goes in front of it after shown_text has limited
 * and quoted it.
 */
#include "tidewright/src/ingestion/flight/grpc_status_text.hpp"

#include <fmt/format.h>

#include <array>

#include "platform/text/shown_text.hpp"

namespace tw::flight {

std::string_view grpc_code_description(grpc::StatusCode code) {
  // Indexed by the numeric value of grpc::StatusCode, from 0 for OK to 16 for UNAUTHENTICATED. The
  // order is therefore part of the lookup: moving an entry would give two codes the wrong text.
  static constexpr std::array<std::string_view, 17> kDescriptions = {
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials",
  };
  const auto index = static_cast<int>(code);
  // An enum value can be cast from an integer outside the table. The test is made on the signed
  // value, so a negative code is caught before the cast to size_t could turn it into a huge index.
  if (index < 0 || index >= static_cast<int>(kDescriptions.size())) return kDescriptions[2];
  return kDescriptions[static_cast<std::size_t>(index)];
}

std::string describe_status(const grpc::Status& status) {
  // The server's own text, quoted as every peer's text is.
  return fmt::format("{} ({})", plat::shown_text(status.error_message(), plat::kQuotedTextLimit),
                     grpc_code_description(status.error_code()));
}

}  // namespace tw::flight
