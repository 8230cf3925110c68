#pragma once
// The failure of a batch reader: the engine error, reported to stream consumers as an external error
// ("External error: " and the engine error's text).

#include <string>

#include <tl/expected.hpp>

#include "platform/arrow/record_batch.hpp"
#include "platform/error/error.hpp"
#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix::client {

struct ExternalError {
  QuarrixError error;

  // "External error: " followed by the engine error's text.
  std::string text() const { return "External error: " + error.text(); }
  // The same text as a platform error value (kind Other, which stream exports report as 22).
  plat::Error to_platform() const { return plat::Error(text(), plat::ErrorKind::Other); }
};

// A batch, nullptr at the end of the stream, or the reader's failure.
using BatchResult = tl::expected<plat::arrow::RecordBatchPtr, ExternalError>;

inline tl::unexpected<ExternalError> external(QuarrixError error) {
  return tl::unexpected<ExternalError>(ExternalError{std::move(error)});
}

}  // namespace quarrix::client
